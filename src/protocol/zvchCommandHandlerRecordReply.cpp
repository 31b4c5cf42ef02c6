// Record replies: the multipart sub-messages, the record cache protocol, record BLOB data and the BLOB batch reply
// of the cursor handlers, and the request-log helpers of record parts.
//
// The reply buffer is sized up front from the request's sizes, so the operation and the follow-up reads write
// straight into it. It is addressed by offsets: growing it (record BLOB data, the 16-byte cache-invalid answers of
// failing follow-up parts, which the up-front size does not cover) moves the block but invalidates no position.
// Every write into the buffer first makes room for itself, so no combination of parts can overrun it.
#include "zvchCommandHandler.h"

#include <algorithm>
#include <cstring>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllList.h"
#include "zvllMemoryManager.h"
#include "zvllTransport.h"
#include "zvsdBatchStream.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"

namespace {

// The bytes of the record BLOB data block.
constexpr uint8_t zvrrBlobsMarker[4] = {'B', 'L', 'B', 'S'};
// Starts each BLOB entry. LogBlobHeader compares these four bytes and ends the listing where they
// are missing.
constexpr uint8_t zvrrBlobMarker[4] = {'B', 'L', 'O', 'B'};
// Marker, count and record identity.
constexpr uint32_t zvrrBlobsHeaderSize = 24;
// Marker, field number, BLOB number and data length.
constexpr uint32_t zvrrBlobHeaderSize = 20;
// The largest reply the builder makes (a sub-message length is a signed 32-bit number).
constexpr uint64_t zvrrMaxBufferSize = 0x7FFFFFFFull - 64;

// Ids of the parts the follow-up work adds.
constexpr TzvMsgID zvrrMultipartMsgID = 255;

// Writes 16 bytes and makes no room itself: callers either call zvrrEnsureRoom first or have
// checked that the data area is that large.
void zvrrPutCacheInfo(uint8_t* aDest, const TzvRecordCacheInfo& aInfo) noexcept {
  zvWriteInt64LE(aDest, aInfo.rciRefNr);
  zvWriteInt64LE(aDest + 8, aInfo.rciModifyLSN);
}

// The reverse of zvrrPutCacheInfo. The log uses it for cache slots in replies and for the invalid
// list of a batch stream.
TzvRecordCacheInfo zvrrGetCacheInfo(const uint8_t* aSource) noexcept {
  TzvRecordCacheInfo info;
  info.rciRefNr = zvReadInt64LE(aSource);
  info.rciModifyLSN = zvReadInt64LE(aSource + 8);
  return info;
}

// Codes 0 to 255 count as success, which includes the cache answers 2, 3 and 4. Negative codes and
// those from 256 on are failures.
bool zvrrIsSuccess(TzvResult aResult) noexcept {
  return aResult >= 0 && aResult < 256;
}

// Makes the buffer hold at least aEnd bytes.
void zvrrEnsureRoom(TzvRecordReply& aReply, uint64_t aEnd) {
  // Grows by exactly what is missing: with 100 bytes there and aEnd at 130 it adds 30. Callers add
  // up aEnd in 64 bits so that offset plus length does not wrap before this comparison. The block
  // may move here, so pointers into it have to be fetched afterwards.
  if (aEnd > aReply.rrBufferSize) GrowRecordReply(aReply, static_cast<uint32_t>(aEnd - aReply.rrBufferSize));
}

// Starts a follow-up part of aSize bytes of data at the write position (room for the part, and for the 16-byte
// cache slot a read may append, is made here).
void zvrrSetupBuffer(TzvRecordReply& aReply, uint32_t aSize) {
  aReply.rrDataSize = aSize;
  aReply.rrBlobDataSize = 0;
  // A part without data, as the positioning parts are: just the head needs room.
  if (aSize == 0) {
    aReply.rrData = zvrrNone;
    zvrrEnsureRoom(aReply, static_cast<uint64_t>(aReply.rrWritePos) + zvSubMessageHeadSize);
    return;
  }
  // The data goes behind the place of a head that does not exist yet. The head is written last, by
  // zvrrNextSubMsg, because result and length are known just after the operation has run.
  aReply.rrData = aReply.rrWritePos + zvSubMessageHeadSize;
  const uint64_t slot = rciIsValid(aReply.rrCacheInfo) ? zvRecordCacheInfoSize : 0;
  zvrrEnsureRoom(aReply, static_cast<uint64_t>(aReply.rrData) + aSize + slot);
}

// Writes the current part at the write position and moves past it. The operation's own part (the first) carries
// the BLOB batch reply and the main data; the others their data in place.
void zvrrNextSubMsg(TzvRecordReply& aReply, TzvMsgID aMsgID, bool aReadAhead) {
  // A write position of 0 marks the operation's own part. Each part moves the position on by at
  // least its head, so this is true once per reply.
  const bool first = aReply.rrWritePos == 0;
  intptr_t dataAt = zvrrNone;
  uint32_t length = 0;
  if (first) {
    if (aReply.rrMainData != zvrrNone) {
      dataAt = aReply.rrMainData;
      // One length covers both pieces because the data directly follows the batch reply: 10 bytes
      // of batch reply and 200 bytes of data make a part of 210.
      length = aReply.rrBlobBatchReplySize + (aReply.rrData != zvrrNone ? aReply.rrDataSize : 0);
    }
  } else if (aReply.rrData != zvrrNone) {
    dataAt = aReply.rrData;
    length = aReply.rrDataSize;
  }
  // In place: the data starts right behind the sub-message head.
  if (length > 0 && dataAt != aReply.rrWritePos + zvSubMessageHeadSize)
    throw EzvBaseException(zvrcInvalidParameter, u"Record reply part out of place");
  zvrrEnsureRoom(aReply, static_cast<uint64_t>(aReply.rrWritePos) + zvSubMessageHeadSize + length);
  // Taken after making room, since growing may have moved the block.
  uint8_t* at = aReply.rrBuffer + aReply.rrWritePos;
  zvCreateSubMessage(at, aMsgID, static_cast<uint32_t>(aReply.rrResult),
                     length > 0 ? at + zvSubMessageHeadSize : nullptr, length,
                     aReadAhead && zvrrIsSuccess(aReply.rrResult));
  // The next part's head goes here, directly behind this part's data. Spare room that was reserved
  // but not used is overwritten.
  aReply.rrWritePos += zvSubMessageHeadSize + length;
  // Turns a cache answer into a plain 0 once it is written. The steps after it compare with 0: a
  // record get answered with 2 has produced a record, and without this the prior or next read
  // would run as well and the bookmark would be left out. Failures stay and steer the following
  // steps.
  if (zvrrIsSuccess(aReply.rrResult)) aReply.rrResult = 0;
  aReply.rrBlobDataSize = 0;
}

// Tests the log flag itself, so the part functions can call it unconditionally. A reply without a
// handler logs nothing.
void zvrrLogCaption(TzvRecordReply& aReply, const char16_t* aCaption) {
  if (aReply.rrHandler != nullptr && aReply.rrHandler->RequestLogOn()) aReply.rrHandler->LogLine(aCaption);
}

void zvrrDoPosition(TzvRecordReply& aReply, bool aToBegin) {
  zvrrLogCaption(aReply, aToBegin ? u"CursorSetToBegin (multipart)" : u"CursorSetToEnd (multipart)");
  zvrrSetupBuffer(aReply, 0);
  // A failure is still sent as a part of its own; since it stays in rrResult, SendRecordReply then
  // skips the reads and the bookmark.
  aReply.rrResult = aToBegin ? aReply.rrCursor->SetToBegin() : aReply.rrCursor->SetToEnd();
  if (aReply.rrHandler != nullptr && aReply.rrHandler->RequestLogOn()) aReply.rrHandler->LogResult(aReply.rrResult);
  zvrrNextSubMsg(aReply, aToBegin ? zvnmCursorSetToBegin : zvnmCursorSetToEnd, false);
}

// The cache checks of a follow-up read; True when either turned the answer into a cache answer.
bool zvrrCheckRead(TzvRecordReply& aReply) {
  // The two checks complement each other: the first deals with failed reads and takes their data
  // away, the second acts just on result 0. True makes the caller use the message ID of the cached
  // variant.
  if (CheckCacheInvalid(aReply, aReply.rrCacheInfo)) return true;
  return CheckRecordCache(aReply, aReply.rrCacheInfo, nullptr, 0);
}

// Starts a record part. The cursor writes a whole record whatever size the request gave: the room covers it.
void zvrrSetupRecordPart(TzvRecordReply& aReply) {
  // SendRecordReply gets here just with a record size above 0, so the part has a data position.
  zvrrSetupBuffer(aReply, aReply.rrRecordSize);
  // Widens the room but not rrDataSize: the part still sends the number of bytes the request asked
  // for.
  zvrrEnsureRoom(aReply, static_cast<uint64_t>(aReply.rrData) + aReply.rrCursor->RecordLength());
}

// The order matters. The cache check may replace the record and the result, so caption and log
// come after it; zvrrNextSubMsg clears the result and the BLOB size and moves the write position,
// so the log comes before it.
void zvrrDoRecordGet(TzvRecordReply& aReply) {
  zvrrSetupRecordPart(aReply);
  aReply.rrResult = aReply.rrCursor->RecordGet(aReply.rrLockType, aReply.DataPtr());
  const bool cached = zvrrCheckRead(aReply);
  zvrrLogCaption(aReply, cached ? u"CursorRecordGetCached (multipart)" : u"CursorRecordGet (multipart)");
  LogRecordReply(aReply);
  zvrrNextSubMsg(aReply, cached ? zvnmCursorRecordGetCached : zvnmCursorRecordGet, false);
}

// Reads only when the step before produced no record (and the filter did not time out).
void zvrrDoRecordGetPriorOrNext(TzvRecordReply& aReply, bool aPrior) {
  // A failed step before this one has already been written as its own part, so the reply can hold
  // a failed get followed by the part of the read that replaces it.
  if (aReply.rrResult == 0 || aReply.rrResult == zvrcFilterTimeout) return;
  zvrrSetupRecordPart(aReply);
  aReply.rrResult = aPrior ? aReply.rrCursor->RecordGetPrior(aReply.rrLockType, aReply.DataPtr())
                           : aReply.rrCursor->RecordGetNext(aReply.rrLockType, aReply.DataPtr());
  const bool cached = zvrrCheckRead(aReply);
  if (aPrior)
    zvrrLogCaption(aReply, cached ? u"CursorRecordGetPriorCached (multipart)" : u"CursorRecordGetPrior (multipart)");
  else
    zvrrLogCaption(aReply, cached ? u"CursorRecordGetNextCached (multipart)" : u"CursorRecordGetNext (multipart)");
  LogRecordReply(aReply);
  TzvMsgID id = 0;
  if (aPrior)
    id = cached ? zvnmCursorRecordGetPriorCached : zvnmCursorRecordGetPrior;
  else
    id = cached ? zvnmCursorRecordGetNextCached : zvnmCursorRecordGetNext;
  // True marks the part as a read-ahead, which takes effect just for a successful result.
  zvrrNextSubMsg(aReply, id, true);
}

void zvrrDoGetBookmark(TzvRecordReply& aReply) {
  zvrrLogCaption(aReply, u"CursorGetBookmark (multipart)");
  zvrrSetupBuffer(aReply, aReply.rrBookmarkSize);
  // The bookmark is written directly into its place in the reply, which zvrrSetupBuffer has made
  // large enough for rrBookmarkSize bytes.
  aReply.rrResult = aReply.rrCursor->GetBookmark(aReply.DataPtr(), aReply.rrBookmarkSize);
  // A failed bookmark carries no data.
  CheckCacheInvalid(aReply, TzvRecordCacheInfo{});
  TzvServerCommandHandler* h = aReply.rrHandler;
  // LogResult does two jobs in this condition: it writes the result line and tells whether there
  // is a bookmark to take apart.
  if (h != nullptr && h->RequestLogOn() && h->LogResult(aReply.rrResult))
    h->LogBookmarkData(u"", aReply.rrCursor, aReply.DataPtr(), aReply.rrDataSize);
  zvrrNextSubMsg(aReply, zvnmCursorGetBookmark, false);
}

// The BLOB numbers the client holds beyond the in-order fast path, ordered as signed 64-bit numbers.
class TzvBlobNrSortedList : public TzvSortedList {
public:
  // The items are the BLOB numbers themselves, packed into pointers by Item, so nothing is
  // dereferenced here. The order comes from comparisons and not from a difference, which could
  // overflow for numbers far apart.
  int32_t CompareItems(void* aItem1, void* aItem2) override {
    const TzvBlobNr a = static_cast<TzvBlobNr>(reinterpret_cast<intptr_t>(aItem1));
    const TzvBlobNr b = static_cast<TzvBlobNr>(reinterpret_cast<intptr_t>(aItem2));
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  static void* Item(TzvBlobNr aBlobNr) noexcept { return reinterpret_cast<void*>(static_cast<intptr_t>(aBlobNr)); }
  // Find searches by order, so sorting has to be resumed before the first call. The index it
  // returns is not needed.
  bool Contains(TzvBlobNr aBlobNr) {
    int32_t index = 0;
    return Find(Item(aBlobNr), index);
  }
};

// Bit aIndex lives in word aIndex / 32: index 37 is bit 5 of word 1. An index beyond the mask
// counts as not marked, so callers can walk over more BLOB fields than the mask covers.
bool zvrrMarkedBit(const TzvMarkedBlobsByBlobIdx& aMarked, size_t aIndex) noexcept {
  return aIndex / 32 < aMarked.size() && ((aMarked[aIndex / 32] >> (aIndex % 32)) & 1u) != 0;
}

// No mask and a mask of zeros mean the same: no BLOB data is wanted.
bool zvrrAnyMarked(const TzvMarkedBlobsByBlobIdx* aMarked) noexcept {
  if (aMarked == nullptr) return false;
  return std::any_of(aMarked->begin(), aMarked->end(), [](uint32_t w) { return w != 0; });
}

const std::vector<int32_t>* zvrrBlobFields(TzvAbstractCursor* aCursor) {
  // The descriptor is asked for because of its effect on SFI(), which is read again afterwards;
  // null is returned if it is still missing. The list translates a BLOB index into a field number.
  if (aCursor->SFI() == nullptr) aCursor->FieldsDescriptor();
  return aCursor->SFI() != nullptr ? &aCursor->SFI()->sfiBlobFields : nullptr;
}

// Gives "?" for a missing cursor, a missing descriptor or a number out of range. LogMarkedBlobs
// counts on this and passes -1 for a bit without a field.
TzvString zvrrFieldName(TzvAbstractCursor* aCursor, int32_t aField) {
  TzvFieldsDescriptor* fields = aCursor != nullptr ? aCursor->FieldsDescriptor() : nullptr;
  if (fields == nullptr || aField < 0 || aField >= fields->FieldCount()) return u"?";
  return fields->FieldDescriptor(aField)->Name();
}

const char16_t* zvrrBlobStateName(TzvCachedBlobStateInfo aState) noexcept {
  switch (aState) {
  case TzvCachedBlobStateInfo::cbsiCreated:
    return u"cbsiCreated";
  case TzvCachedBlobStateInfo::cbsiCreatedFile:
    return u"cbsiCreatedFile";
  case TzvCachedBlobStateInfo::cbsiDeleted:
    return u"cbsiDeleted";
  case TzvCachedBlobStateInfo::cbsiModified:
    return u"cbsiModified";
  }
  return u"?";
}

} // namespace

// ---- lifetime ------------------------------------------------------------------------------------------------------

TzvRecordReply::~TzvRecordReply() {
  // DoneRecordReply does not throw, so the buffer is given back here even while an exception is on
  // its way.
  DoneRecordReply(*this);
}

// Gives an earlier buffer back first, so one reply object can be used again. The request's cache
// infos and BLOB batch have to be filled in after this call and before SetupRecordReply, which
// sizes the buffer by them.
void InitRecordReply(TzvRecordReply& aReply, TzvServerCommandHandler* aHandler) {
  DoneRecordReply(aReply);
  aReply.rrHandler = aHandler;
  aReply.rrMode = 0;
  aReply.rrBlobBatchRequest = nullptr;
  aReply.rrBlobBatchReplySize = 0;
  aReply.rrDataSize = 0;
  aReply.rrBlobDataSize = 0;
  aReply.rrRecordSize = 0;
  aReply.rrBookmarkSize = 0;
  aReply.rrFlipOrder = false;
  aReply.rrLockType = TzvLockType::zvltNoLock;
  aReply.rrCacheInfo = TzvRecordCacheInfo{};
  aReply.rrMainCacheInfo = TzvRecordCacheInfo{};
  aReply.rrMarkedBlobs = nullptr;
  aReply.rrKnownBlobCount = 0;
  aReply.rrKnownBlobNrs = nullptr;
  aReply.rrResult = 0;
  aReply.rrCursor = nullptr;
  aReply.rrWritePos = 0;
  aReply.rrMainData = zvrrNone;
  aReply.rrBlobBatchReply = zvrrNone;
  aReply.rrData = zvrrNone;
  aReply.rrBlobBatchReplyEntries.clear();
}

// Adds up the largest reply the request can lead to, then allocates it once. Mode 1 with 100 bytes
// of data, a 100-byte record and a 20-byte bookmark needs five heads (its own, three reads, the
// bookmark) plus 220 bytes; a valid cache info and a BLOB batch come on top. The sum is kept in 64
// bits and checked before the allocation.
void SetupRecordReply(TzvRecordReply& aReply, uint8_t aMode, uint32_t aDataSize, uint32_t aRecordSize,
                      uint32_t aBookmarkSize, bool aFlipOrder) {
  if (aMode > 8) throw EzvBaseException(zvrcInvalidParameter, u"Invalid record reply mode");
  aReply.rrMode = aMode;
  aReply.rrDataSize = aDataSize;
  aReply.rrRecordSize = aRecordSize;
  aReply.rrBookmarkSize = aBookmarkSize;
  aReply.rrFlipOrder = aFlipOrder;
  aReply.rrBlobDataSize = 0;

  // The operation's own part.
  uint64_t size = zvSubMessageHeadSize + static_cast<uint64_t>(aDataSize);
  // Room for the slot CheckRecordCache may append behind the operation's own record.
  if (rciIsValid(aReply.rrMainCacheInfo)) size += zvRecordCacheInfoSize;
  // The BLOB batch reply.
  aReply.rrBlobBatchReplySize = 0;
  if (aReply.rrBlobBatchRequest != nullptr && bbrqIsValid(*aReply.rrBlobBatchRequest)) {
    const int64_t count = static_cast<int64_t>(aReply.rrBlobBatchRequest->bbrqEntries.size());
    if (count > zvBlobBatchReplyMaxEntries)
      throw EzvBaseException(zvrcInvalidParameter, u"Too many entries in the BLOB batch");
    // How many entries the batch will return is not known yet, so the reserve is for the full
    // count. ProcessBlobBatch later replaces it by the actual size.
    aReply.rrBlobBatchReplySize = static_cast<uint32_t>(bbrpMaxSizeFor(static_cast<int32_t>(count)));
  } else {
    // A request that is not valid is forgotten here, so the later batch steps see none.
    aReply.rrBlobBatchRequest = nullptr;
  }
  size += aReply.rrBlobBatchReplySize;
  // The positioning part.
  if (aMode == 3 || aMode == 4 || (aMode == 5 && aFlipOrder)) size += zvSubMessageHeadSize;
  // The follow-up parts.
  if (aMode == 8) {
    if (aBookmarkSize > 0) size += static_cast<uint64_t>(aBookmarkSize) + zvSubMessageHeadSize;
  } else if (aRecordSize > 0) {
    // Mode 1 can write a get, a next and a prior part, mode 5 two reads, the others one. The
    // record is counted just once, because a further read runs only if the one before gave no
    // record.
    const uint32_t reads = aMode == 1 ? 3 : (aMode == 5 ? 2 : 1);
    size += static_cast<uint64_t>(zvSubMessageHeadSize) * reads + aRecordSize;
    if (rciIsValid(aReply.rrCacheInfo)) size += zvRecordCacheInfoSize;
    if (aBookmarkSize > 0) size += static_cast<uint64_t>(aBookmarkSize) + zvSubMessageHeadSize;
  }
  if (size > zvrrMaxBufferSize) throw EzvBaseException(zvrcInvalidParameter, u"Record reply too large");

  zvFreeMem(aReply.rrBuffer);
  // The size is 0 while there is no block, so a failing allocation does not leave the size of the
  // old one behind.
  aReply.rrBufferSize = 0;
  aReply.rrBuffer = static_cast<uint8_t*>(zvGetMem(static_cast<size_t>(size)));
  aReply.rrBufferSize = static_cast<uint32_t>(size);
  aReply.rrWritePos = 0;
  aReply.rrMainData = zvrrNone;
  aReply.rrBlobBatchReply = zvrrNone;
  aReply.rrData = zvrrNone;
  if (static_cast<uint64_t>(aReply.rrBlobBatchReplySize) + aDataSize > 0 || rciIsValid(aReply.rrMainCacheInfo)) {
    // Main data starts directly behind the first head, where zvrrNextSubMsg expects it. It exists
    // also when just a cache slot might be needed.
    aReply.rrMainData = zvSubMessageHeadSize;
    if (aReply.rrBlobBatchReplySize > 0) {
      aReply.rrBlobBatchReply = aReply.rrMainData;
      // An empty answer until the batch runs.
      zvWriteUInt16LE(aReply.BlobBatchReplyPtr(), 0);
    }
    // This position counts the full batch reserve. ProcessBlobBatch may pull it forward, so an
    // operation has to fetch its data pointer after the batch.
    if (aDataSize > 0) aReply.rrData = aReply.rrMainData + aReply.rrBlobBatchReplySize;
  }
}

// The result goes into the reply as well, so a failed lookup can be sent as it is. The cursor is
// cleared then, because the later steps test it for null.
TzvResult RecordReplyLookupCursor(TzvRecordReply& aReply, TzvSessionID aSessionID, TzvBaseID aCursorID) {
  aReply.rrResult = TzvAbstractServerObject::LookupByID(aSessionID, aCursorID, aReply.rrCursor);
  if (aReply.rrResult != 0) aReply.rrCursor = nullptr;
  return aReply.rrResult;
}

// ---- BLOB batch ----------------------------------------------------------------------------------------------------

void ProcessBlobBatch(TzvRecordReply& aReply) {
  // Has to run after SetupRecordReply and before the operation writes its data, since it moves the
  // data position.
  uint8_t* area = aReply.BlobBatchReplyPtr();
  if (area == nullptr) return;
  // The area is a 2-byte count and 8 bytes per BLOB number, so a reserve of 26 bytes takes 3
  // entries.
  const uint32_t reservedCount = aReply.rrBlobBatchReplySize >= 2 ? (aReply.rrBlobBatchReplySize - 2) / 8 : 0;
  // The count starts at 0, so a batch that does not run, because of an earlier failure or a
  // missing cursor, leaves a well-formed empty answer.
  zvWriteUInt16LE(area, 0);
  aReply.rrBlobBatchReplyEntries.clear();
  if (aReply.rrResult == 0 && aReply.rrBlobBatchRequest != nullptr) {
    if (aReply.rrCursor == nullptr) {
      aReply.rrResult = zvrcInvalidHandle;
    } else {
      aReply.rrResult = aReply.rrCursor->BlobBatchProcess(*aReply.rrBlobBatchRequest, aReply.rrBlobBatchReplyEntries);
      // The area holds no more than the request asked for.
      if (aReply.rrBlobBatchReplyEntries.size() > reservedCount) aReply.rrBlobBatchReplyEntries.resize(reservedCount);
      const auto count = static_cast<uint16_t>(aReply.rrBlobBatchReplyEntries.size());
      zvWriteUInt16LE(area, count);
      for (uint16_t i = 0; i < count; ++i)
        zvWriteInt64LE(area + 2 + 8 * i, aReply.rrBlobBatchReplyEntries[i].bbrpeBlobNr);
    }
  }
  // The actual answer replaces the reserve; the operation's data follows it directly.
  aReply.rrBlobBatchReplySize = static_cast<uint32_t>(bbrpSizeFor(area));
  if (aReply.rrBlobBatchReplySize == 0) aReply.rrBlobBatchReply = zvrrNone;
  if (aReply.rrData != zvrrNone) aReply.rrData = aReply.rrMainData + aReply.rrBlobBatchReplySize;
  // Nothing is left to send. CheckRecordCache sets the position again if it has to add a cache
  // slot.
  if (aReply.rrBlobBatchReplySize == 0 && aReply.rrDataSize == 0) aReply.rrMainData = zvrrNone;
}

void ApplyBlobBatch(TzvRecordReply& aReply, PzvRecordBuffer aRecord) {
  // A failed batch is not applied: its failure stays the answer.
  if (aReply.rrResult != 0) return;
  // Uses the entries kept by ProcessBlobBatch, not the bytes in the reply, so that call has to
  // come first. Without a request, a batch reply or a cursor the record stays as it is and the
  // result stays 0.
  if (aReply.rrBlobBatchRequest != nullptr && aReply.rrBlobBatchReply != zvrrNone && aReply.rrCursor != nullptr)
    aReply.rrResult =
        aReply.rrCursor->BlobBatchApply(aRecord, *aReply.rrBlobBatchRequest, aReply.rrBlobBatchReplyEntries);
}

// ---- the cache protocol --------------------------------------------------------------------------------------------

bool CheckCacheInvalid(TzvRecordReply& aReply, const TzvRecordCacheInfo& aCacheInfo) {
  // 8704 to 8959 is $2200 to $22FF. The data area must hold at least the 16 bytes of a cache info,
  // because the answer is written over it without making room.
  if (aReply.rrResult >= 8704 && aReply.rrResult <= 8959 && aReply.rrData != zvrrNone &&
      aReply.rrDataSize >= zvRecordCacheInfoSize && rciIsValid(aCacheInfo) && aReply.rrCursor != nullptr) {
    // The read gave no record, so the question is whether the one the client has cached still
    // exists. If it is gone, the client learns that along with the failure.
    const TzvResult contains = aReply.rrCursor->ContainsCacheInfo(aCacheInfo);
    if (contains == zvrcRecordDeleted || contains == zvrcRecordNotFound) {
      // Marks the failure as one that carries a cache info: 8706 ($2202) becomes 8946 ($22F2).
      // LogRecordReply recognises these answers by the resulting range 8944 to 8959.
      aReply.rrResult |= 0xF0;
      zvrrPutCacheInfo(aReply.DataPtr(), aCacheInfo);
      aReply.rrDataSize = zvRecordCacheInfoSize;
      aReply.rrBlobDataSize = 0;
      return true;
    }
  }
  // Another failure carries no data of its own. A BLOB batch reply in front of it is not touched.
  if (aReply.rrResult >= 256 || aReply.rrResult < 0) aReply.rrData = zvrrNone;
  // The size has to follow the position, because the sums for part lengths and log output rely on
  // the pair.
  if (aReply.rrData == zvrrNone) aReply.rrDataSize = 0;
  return false;
}

// Compares the record just read with the one the client has cached. Result 2 replaces the record
// by its cache info, 3 adds the info of a cached record that is gone, 4 comes just with aFlag 1.
// The return value tells whether one of these was chosen; BLOB data may be added either way,
// except with aFlag 1.
bool CheckRecordCache(TzvRecordReply& aReply, const TzvRecordCacheInfo& aCacheInfo, PzvRecordBuffer aRecord,
                      int32_t aFlag) {
  if (aReply.rrResult != 0 || aReply.rrCursor == nullptr) return false;
  // The record may lie inside the reply buffer. It is read just up to the building of the BLOB
  // data, before the buffer can grow and move.
  const uint8_t* record = aRecord != nullptr ? aRecord : aReply.DataPtr();
  if (record == nullptr) return false;
  TzvAbstractCursor* cursor = aReply.rrCursor;
  const bool buildBlobs = aReply.rrData != zvrrNone && zvrrAnyMarked(aReply.rrMarkedBlobs) && aFlag == 0;
  std::unique_ptr<TzvMemoryStream> blobs;
  bool answer = false;
  TzvRecordCacheInfo current;
  if (rciIsValid(aCacheInfo) && cursor->ExtractCacheInfo(record, current) == 0) {
    // The BLOBs go into a stream of their own first, because the steps below may write the cache
    // info over the record they are found through.
    if (buildBlobs) BuildRecordBlobData(aReply, record, current.rciRefNr == aCacheInfo.rciRefNr, blobs);
    if (rciIsSame(current, aCacheInfo) && aReply.rrData != zvrrNone) {
      // The client holds this version: it gets the cache information instead of the record.
      zvrrEnsureRoom(aReply, static_cast<uint64_t>(aReply.rrData) + zvRecordCacheInfoSize);
      zvrrPutCacheInfo(aReply.DataPtr(), current);
      aReply.rrDataSize = zvRecordCacheInfoSize;
      // The size shrinks from the record to the 16 bytes of the cache info, so an unchanged record
      // costs hardly any traffic.
      aReply.rrResult = 2;
      answer = true;
    } else if (current.rciRefNr != aCacheInfo.rciRefNr) {
      // The read landed on a different record, so the cached one is looked up separately.
      const TzvResult contains = cursor->ContainsCacheInfo(aCacheInfo);
      const bool gone = contains == zvrcRecordDeleted || contains == zvrcRecordNotFound;
      if (aFlag == 1 || gone) {
        // With aFlag 1 the slot names the current record, otherwise the cached one the client
        // should drop.
        const TzvRecordCacheInfo& slot = aFlag == 1 ? current : aCacheInfo;
        if (aReply.rrData != zvrrNone) {
          zvrrEnsureRoom(aReply, static_cast<uint64_t>(aReply.rrData) + aReply.rrDataSize + zvRecordCacheInfoSize);
          // The slot goes behind the record: with 200 bytes of data it starts at 200 and the size
          // becomes 216. LogRecordReply finds it by counting back from the end.
          zvrrPutCacheInfo(aReply.DataPtr() + aReply.rrDataSize, slot);
          aReply.rrDataSize += zvRecordCacheInfoSize;
        } else {
          // No data of its own: the slot goes into the main data, after the BLOB batch reply.
          if (aReply.rrMainData == zvrrNone) aReply.rrMainData = zvSubMessageHeadSize;
          aReply.rrData = aReply.rrMainData + aReply.rrBlobBatchReplySize;
          zvrrEnsureRoom(aReply, static_cast<uint64_t>(aReply.rrData) + zvRecordCacheInfoSize);
          zvrrPutCacheInfo(aReply.DataPtr(), slot);
          aReply.rrDataSize = zvRecordCacheInfoSize;
        }
        // A cached record that is gone gives 3 even with aFlag 1. So 4 means that the lookup did
        // not report it as gone.
        aReply.rrResult = gone ? 3 : 4;
        answer = true;
      }
    }
  } else if (buildBlobs) {
    // Without a usable cache info there is nothing to compare with, so the BLOBs the client may
    // hold are not taken into account and each marked one is sent.
    BuildRecordBlobData(aReply, record, false, blobs);
  }
  if (blobs != nullptr && blobs->Size() > 0 && aReply.rrData != zvrrNone) {
    const auto size = static_cast<uint32_t>(blobs->Size());
    // Kept apart from rrDataSize, which includes it after the copy: a 200-byte record, a 16-byte
    // slot and 300 bytes of BLOB data give 516 in total and 300 here. The log needs both numbers
    // to find the borders.
    aReply.rrBlobDataSize = size;
    zvrrEnsureRoom(aReply, static_cast<uint64_t>(aReply.rrData) + aReply.rrDataSize + size);
    std::memcpy(aReply.DataPtr() + aReply.rrDataSize, blobs->Memory(), size);
    aReply.rrDataSize += size;
  }
  return answer;
}

// ---- sending -------------------------------------------------------------------------------------------------------

void SendRecordReply(TzvRecordReply& aReply, TzvMsgID aMsgID) {
  // Mode 0 and failures are answered with a single plain message. The follow-up work depends on
  // the operation having succeeded, so it is dropped as a whole.
  if (aReply.rrMode == 0 || !zvrrIsSuccess(aReply.rrResult)) {
    const uint8_t* data = aReply.MainData();
    uint32_t length = 0;
    if (data != nullptr) length = aReply.rrBlobBatchReplySize + (aReply.rrData != zvrrNone ? aReply.rrDataSize : 0);
    TzvBaseTransport::Reply(aMsgID, static_cast<uint32_t>(aReply.rrResult), length > 0 ? data : nullptr,
                            static_cast<int32_t>(length));
    return;
  }
  // These tests come after the plain answer on purpose: a failed cursor lookup has no cursor and
  // still has to be sent.
  if (aReply.rrBuffer == nullptr) throw EzvBaseException(zvrcInvalidParameter, u"Record reply not set up");
  if (aReply.rrCursor == nullptr) throw EzvBaseException(zvrcInvalidHandle, u"Record reply without a cursor");
  // Has to be 0 here, because zvrrNextSubMsg recognises the operation's own part by it.
  aReply.rrWritePos = 0;
  zvrrNextSubMsg(aReply, aMsgID, false);
  const uint8_t mode = aReply.rrMode;
  const bool flip = aReply.rrFlipOrder;
  // Mode 3 goes to the begin and reads the next record, mode 4 goes to the end and reads the prior
  // one. A flipped order swaps both the end and the direction, which is why the read calls below
  // use the same flag.
  if (mode == 3) zvrrDoPosition(aReply, !flip);
  if (mode == 4) zvrrDoPosition(aReply, flip);
  if (mode == 5 && flip) zvrrDoPosition(aReply, false);
  // A failed positioning part leaves its result here and ends the work.
  if (aReply.rrRecordSize > 0 && aReply.rrResult == 0) {
    if (mode == 1 || mode == 2)
      zvrrDoRecordGet(aReply);
    else
      aReply.rrResult = zvrcExceptionWithoutCode; // no current record: the first read runs
    // Mode 1 in normal order tries the current record, then the next, then the prior one, and
    // stops at the first that is found. Flipped, prior comes before next. The two calls depend on
    // rrResult of the step before, so they cannot be exchanged.
    if (mode == 1 || mode == 3 || mode == 5 || mode == 6) zvrrDoRecordGetPriorOrNext(aReply, flip);
    if (mode == 1 || mode == 4 || mode == 5 || mode == 7) zvrrDoRecordGetPriorOrNext(aReply, !flip);
  }
  // After a read the result is 0 just when a record was found, so the bookmark belongs to that
  // record.
  if ((mode == 8 || aReply.rrRecordSize > 0) && aReply.rrBookmarkSize > 0 && aReply.rrResult == 0)
    zvrrDoGetBookmark(aReply);
  // The outer result is 0 even if a part failed, because each part carries its own result.
  TzvBaseTransport::Reply(zvrrMultipartMsgID, 0, aReply.rrBuffer, static_cast<int32_t>(aReply.rrWritePos));
}

// Runs from the destructor and at the start of InitRecordReply, so it must not throw. The offsets
// keep their values until InitRecordReply sets them again.
void DoneRecordReply(TzvRecordReply& aReply) noexcept {
  try {
    zvFreeMem(aReply.rrBuffer);
  } catch (...) {
    // A block the manager refuses cannot be given back; the reply forgets it.
    aReply.rrBuffer = nullptr;
  }
  aReply.rrBufferSize = 0;
}

void GrowRecordReply(TzvRecordReply& aReply, uint32_t aExtra) {
  if (aExtra == 0) return;
  // Added in 64 bits, so the limit is tested on the true sum.
  const uint64_t size = static_cast<uint64_t>(aReply.rrBufferSize) + aExtra;
  if (size > zvrrMaxBufferSize) throw EzvBaseException(zvrcInvalidParameter, u"Record reply too large");
  zvReallocMem(aReply.rrBuffer, static_cast<size_t>(size));
  // Set after the reallocation has succeeded; if that throws, the recorded size is still that of
  // the old block.
  aReply.rrBufferSize = static_cast<uint32_t>(size);
}

// ---- record BLOB data ----------------------------------------------------------------------------------------------

void BuildRecordBlobData(TzvRecordReply& aReply, const void* aRecord, bool aSameRecord,
                         std::unique_ptr<TzvMemoryStream>& aStream) {
  // With nothing to add, aStream is left as it came, possibly null. What is built otherwise is a
  // 24-byte header (marker, count at 4, reference number at 8, LSN at 16), followed per BLOB by a
  // 20-byte head (marker, field at 4, BLOB number at 8, length at 16) and the bytes.
  if (!zvrrAnyMarked(aReply.rrMarkedBlobs) || aReply.rrCursor == nullptr || aRecord == nullptr) return;
  TzvAbstractCursor* cursor = aReply.rrCursor;
  const std::vector<int32_t>* blobFields = zvrrBlobFields(cursor);
  TzvFieldsDescriptor* fields = cursor->FieldsDescriptor();
  if (blobFields == nullptr || blobFields->empty() || fields == nullptr) return;
  const TzvMarkedBlobsByBlobIdx& marked = *aReply.rrMarkedBlobs;
  const TzvRecID recID = cursor->acGetRecID(aRecord);

  // A missing list or a negative count is treated as a client that holds no BLOBs.
  const int32_t knownCount = aReply.rrKnownBlobNrs != nullptr ? std::max(aReply.rrKnownBlobCount, 0) : 0;
  int32_t nextKnown = 0;
  std::unique_ptr<TzvBlobNrSortedList> sorted;
  // -1 stands for "no header yet". The header is written with the first BLOB to send, so a record
  // whose BLOBs are known adds nothing.
  int64_t headerStart = -1;
  uint32_t count = 0;

  for (size_t i = 0; i < blobFields->size(); ++i) {
    // The bit counts among the BLOB fields, not among the fields of the table: with BLOB fields 2,
    // 5 and 9, bit 1 is field 5.
    if (!zvrrMarkedBit(marked, i)) continue;
    const int32_t field = (*blobFields)[i];
    const void* value = fields->GetRecordFieldForFilter(field, aRecord);
    if (value == nullptr) continue;
    TzvBlobNr blobNr = 0;
    // Copied bytewise because the value need not be aligned inside the record. A BLOB number of 0
    // is skipped like a null field.
    std::memcpy(&blobNr, value, sizeof blobNr);
    if (blobNr == 0) continue;
    // The client's numbers describe its own copy of the record. For a different record they say
    // nothing.
    if (aSameRecord) {
      // The client's numbers come in field order: the fast path consumes them one by one; the first mismatch with
      // more than one left turns the rest into a sorted list.
      if (sorted == nullptr && nextKnown < knownCount) {
        // Client numbers 11, 12, 13 and a record with 11, 20, 13: 11 matches here; 20 does not and
        // two numbers are left, so 12 and 13 go into the sorted list. 20 is not in it and is sent,
        // 13 is found there and skipped.
        if (aReply.rrKnownBlobNrs[nextKnown] == blobNr) {
          ++nextKnown;
          continue;
        }
        // A single number left needs no list. It stays where it is and is compared with the next
        // BLOB.
        if (knownCount - nextKnown > 1) {
          sorted = std::make_unique<TzvBlobNrSortedList>();
          // The numbers are added unsorted and put in order once by ResumeSorting, before the
          // first search.
          sorted->SuspendSorting();
          for (int32_t k = nextKnown; k < knownCount; ++k)
            sorted->Add(TzvBlobNrSortedList::Item(aReply.rrKnownBlobNrs[k]));
          sorted->ResumeSorting();
        }
      }
      if (sorted != nullptr && sorted->Contains(blobNr)) continue;
    }
    if (aStream == nullptr) aStream = std::make_unique<TzvMemoryStream>();
    TzvMemoryStream& s = *aStream;
    if (headerStart < 0) {
      headerStart = s.Size();
      // A stream given by the caller may hold data already, so the block starts at its end and
      // positions inside it count from headerStart.
      s.SetPosition(headerStart);
      // The count at offset 4 stays 0 until the loop has shown how many BLOBs were readable.
      uint8_t header[zvrrBlobsHeaderSize] = {};
      std::memcpy(header, zvrrBlobsMarker, 4);
      zvWriteInt64LE(header + 8, recID.ridRefNr);
      zvWriteInt64LE(header + 16, recID.ridInsertLSN);
      s.WriteBuffer(header, sizeof header);
    }
    // Remembered so that the head can be taken back if the BLOB turns out empty or unreadable.
    const int64_t entryStart = s.Position();
    uint8_t head[zvrrBlobHeaderSize] = {};
    std::memcpy(head, zvrrBlobMarker, 4);
    zvWriteInt32LE(head + 4, field);
    zvWriteInt64LE(head + 8, blobNr);
    s.WriteBuffer(head, sizeof head);
    const int64_t dataStart = s.Position();
    // The BLOB is read directly into the stream. Its length is known just afterwards, from how
    // much the stream has grown, and is then written into the head.
    const TzvResult r = cursor->BlobRead(recID, field, blobNr, 0, UINT32_MAX, &s, false, nullptr);
    const int64_t length = r == 0 ? s.Size() - dataStart : 0;
    if (length <= 0 || length > static_cast<int64_t>(UINT32_MAX)) {
      // An empty or unreadable BLOB is left out.
      s.SetSize(entryStart);
      // The position has to go back with the size, since the next head is written at the position.
      s.SetPosition(entryStart);
      continue;
    }
    // The memory pointer is fetched here and not earlier, because writing the BLOB may have moved
    // the stream's block.
    zvWriteUInt32LE(static_cast<uint8_t*>(s.Memory()) + entryStart + 16, static_cast<uint32_t>(length));
    s.SetPosition(s.Size());
    ++count;
  }
  // No BLOB came as far as being read, so there is no header to complete.
  if (headerStart < 0) return;
  if (count > 0) {
    zvWriteUInt32LE(static_cast<uint8_t*>(aStream->Memory()) + headerStart + 4, count);
  } else if (headerStart == 0) {
    // Nothing but the bare header was in the stream, so the caller gets a null stream and adds no
    // BLOB data. In the other case below just the header is cut off and earlier contents stay.
    aStream.reset();
  } else {
    aStream->SetSize(headerStart);
    aStream->SetPosition(headerStart);
  }
}

// ---- request log ---------------------------------------------------------------------------------------------------

void LogRecordReply(TzvRecordReply& aReply) {
  TzvServerCommandHandler* h = aReply.rrHandler;
  if (h == nullptr || !h->RequestLogOn()) return;
  // As in zvrrNextSubMsg, position 0 means the operation's own part, and the batch reply belongs
  // to that part alone. This has to be called before the part is written.
  const bool mainPart = aReply.rrWritePos == 0;
  if (mainPart && aReply.rrBlobBatchReply != zvrrNone)
    h->LogBlobBatchReply(u"", aReply.BlobBatchReplyPtr(), aReply.rrBlobBatchReplySize);
  const TzvResult result = aReply.rrResult;
  const uint8_t* data = aReply.DataPtr();
  if (h->LogResult(result)) {
    if (data == nullptr) return;
    // The limit keeps the subtraction below from wrapping. The data is taken apart from the end:
    // of 516 bytes with 300 of BLOB data 216 remain, and with result 3 the last 16 of those are
    // the slot, which leaves a record of 200.
    const uint32_t blobData = std::min(aReply.rrBlobDataSize, aReply.rrDataSize);
    uint32_t recordSize = aReply.rrDataSize - blobData;
    if (result == 2) {
      // With result 2 the cache info stands in the place of the record, so there are no fields to
      // log.
      if (recordSize >= zvRecordCacheInfoSize) h->LogCacheInfo(u"", zvrrGetCacheInfo(data));
    } else {
      const bool slot = (result == 3 || result == 4) && recordSize >= zvRecordCacheInfoSize;
      if (slot) recordSize -= zvRecordCacheInfoSize;
      h->LogRecord(u"", aReply.rrCursor, data, recordSize);
      if (slot) h->LogCacheInfo(u"", zvrrGetCacheInfo(data + recordSize), result == 3 ? u"Invalid" : u"DeleteInvalid");
    }
    if (blobData > 0) h->LogRecordBlobData(u"", data + aReply.rrDataSize - blobData, blobData);
  } else if (result >= 8944 && result <= 8959 && data != nullptr && aReply.rrDataSize == zvRecordCacheInfoSize) {
    // These are the failures CheckCacheInvalid has marked; their 16 bytes name the cached record
    // that is gone.
    h->LogCacheInfo(u"", zvrrGetCacheInfo(data), u"Invalid");
  }
}

// ---- request-log helpers of record parts ---------------------------------------------------------------------------

void TzvServerCommandHandler::LogRecord(const TzvString& aPrefix, TzvAbstractCursor* aCursor, const void* aRecord,
                                        uint32_t aSize) {
  // The raw bytes are logged before the checks, so a record that cannot be taken apart still
  // appears.
  LogData(aPrefix + u"  Record", aRecord, aRecord != nullptr ? static_cast<int32_t>(aSize) : 0);
  if (aCursor == nullptr || aRecord == nullptr) return;
  TzvFieldsDescriptor* fields = aCursor->FieldsDescriptor();
  // Reading fields from a record shorter than the cursor's record length would go past its end.
  // That can happen because a request states its own record size.
  if (fields == nullptr || aCursor->RecordLength() == 0 || aSize < aCursor->RecordLength()) return;
  TzvStringList lines;
  for (int32_t i = 0; i < fields->FieldCount(); ++i) {
    TzvFieldDescriptor* field = fields->FieldDescriptor(i);
    const TzvFieldType type = field->FieldType();
    TzvString value;
    // Null is tested first, so a null BLOB field shows NULL and not the BLOB placeholder.
    if (fields->IsRecordFieldNull(i, aRecord)) {
      value = u"--- NULL ---";
    } else if (zvBlobFieldTypes.Contains(type)) {
      value = u"*** BLOB ***";
    } else if (type == TzvFieldType::zvtByteArray) {
      value = u"*** BYTES ***";
    } else {
      try {
        // A value that cannot be converted costs its own field the text, while the other fields
        // are still logged.
        value = aCursor->GetFieldAsVariant(aRecord, i).ToString();
      } catch (const std::exception&) {
        value = u"*** EXCEPT ***";
      }
    }
    lines.Add(FormatLogLine(aPrefix, u"    Field #%-3d %-24s %-13s [%s]",
                            {i, u"'" + field->Name() + u"'", zvFieldTypeName(type), value}));
  }
  if (lines.Count() > 0) LogLines(lines);
}

void TzvServerCommandHandler::LogMarkedBlobs(const TzvString& aPrefix, TzvAbstractCursor* aCursor,
                                             const TzvMarkedBlobsByBlobIdx& aMarked) {
  LogData(aPrefix + u"  MarkedBlobs", aMarked.data(), static_cast<int32_t>(aMarked.size() * sizeof(uint32_t)));
  const std::vector<int32_t>* blobFields = aCursor != nullptr ? zvrrBlobFields(aCursor) : nullptr;
  int32_t number = 0;
  // Goes over the whole mask, so a bit beyond the last BLOB field is shown too, with "?" as its
  // name.
  for (size_t i = 0; i < aMarked.size() * 32; ++i) {
    if (!zvrrMarkedBit(aMarked, i)) continue;
    const int32_t field = blobFields != nullptr && i < blobFields->size() ? (*blobFields)[i] : -1;
    // The label counts the marked bits; the value shows the BLOB index and the field it stands
    // for.
    LogLine(FormatLogLine(aPrefix, u"  MarkedBlob #%-3d   [%d -> %s]",
                          {number++, static_cast<int32_t>(i), zvrrFieldName(aCursor, field)}));
  }
}

void TzvServerCommandHandler::LogRecordBlobData(const TzvString& aPrefix, const void* aData, uint32_t aSize) {
  LogData(aPrefix + u"  RecordBlobData", aData, aData != nullptr ? static_cast<int32_t>(aSize) : 0);
  // Less than 44 bytes cannot hold the 24-byte header and one 20-byte entry head, so just the dump
  // is logged.
  if (aData == nullptr || aSize <= zvrrBlobsHeaderSize + zvrrBlobHeaderSize - 1) return;
  LogBlobsHeader(aPrefix, aData, aSize);
  LogBlobHeaders(aPrefix, aData, aSize);
}

void TzvServerCommandHandler::LogBlobsHeader(const TzvString& aPrefix, const void* aData, uint32_t aSize) {
  if (aData == nullptr || aSize < zvrrBlobsHeaderSize) return;
  const auto* b = static_cast<const uint8_t*>(aData);
  LogData(aPrefix + u"  BlobsHeader", b, zvrrBlobsHeaderSize);
  // The record identity at offsets 8 and 16, as BuildRecordBlobData writes it.
  LogRecID(aPrefix + u"  ", TzvRecID{zvReadInt64LE(b + 8), zvReadInt64LE(b + 16)});
}

void TzvServerCommandHandler::LogBlobHeaders(const TzvString& aPrefix, const void* aData, uint32_t aSize) {
  if (aData == nullptr || aSize < zvrrBlobsHeaderSize) return;
  const auto* b = static_cast<const uint8_t*>(aData);
  const auto count = static_cast<int32_t>(zvReadUInt32LE(b + 4));
  LogLine(zvFormat(u"%s  BlobHeaders (Count: %d)", {aPrefix, count}));
  uint32_t at = zvrrBlobsHeaderSize;
  // The count comes from the data and is not relied on alone: the loop also ends at aSize or at an
  // entry that does not fit.
  for (int32_t i = 0; i < count && at < aSize; ++i) {
    const uint32_t used = LogBlobHeader(aPrefix + u"  ", i, b + at, aSize - at);
    // Without a valid length there is no way to find the next entry.
    if (used == 0) break;
    at += used;
  }
}

// Returns the bytes the entry takes up, which is the step to the next one: 300 bytes of data give
// 320. 0 means the entry is cut short or has no marker, and nothing is logged for it.
uint32_t TzvServerCommandHandler::LogBlobHeader(const TzvString& aPrefix, int32_t aNumber, const void* aData,
                                                uint32_t aSize) {
  if (aData == nullptr || aSize < zvrrBlobHeaderSize) return 0;
  const auto* b = static_cast<const uint8_t*>(aData);
  if (std::memcmp(b, zvrrBlobMarker, 4) != 0) return 0;
  const uint32_t length = zvReadUInt32LE(b + 16);
  // The length is compared with what is left. Adding it to the head size instead could wrap around
  // for a very large value.
  if (length > aSize - zvrrBlobHeaderSize) return 0;
  LogLine(zvFormat(u"%s  BlobHeader #%d", {aPrefix, aNumber}));
  LogLine(FormatLogLine(aPrefix, u"  FieldNo           [%d]", {zvReadInt32LE(b + 4)}));
  LogBlobNr(aPrefix, zvReadInt64LE(b + 8));
  LogData(aPrefix + u"  BlobData", b + zvrrBlobHeaderSize, static_cast<int32_t>(length));
  return zvrrBlobHeaderSize + length;
}

void TzvServerCommandHandler::LogBlobBatchRequest(const TzvString& aPrefix, const TzvBlobBatchRequest& aRequest) {
  LogLine(aPrefix + u"  BlobBatchReq");
  LogRefNr(aPrefix, aRequest.bbrqRecID.ridRefNr);
  LogLine(FormatLogLine(aPrefix, u"  InsertLSN         [%d]", {aRequest.bbrqRecID.ridInsertLSN}));
  LogCachedBlobEntries(aPrefix, aRequest.bbrqEntries);
}

void TzvServerCommandHandler::LogCachedBlobEntries(const TzvString& aPrefix,
                                                   const std::vector<TzvBlobBatchRequestEntry>& aEntries) {
  LogLine(zvFormat(u"%s  Entries (Count: %d)", {aPrefix, static_cast<int32_t>(aEntries.size())}));
  for (size_t i = 0; i < aEntries.size(); ++i)
    LogCachedBlobEntry(aPrefix + u"  ", static_cast<int32_t>(i), aEntries[i]);
}

void TzvServerCommandHandler::LogCachedBlobEntry(const TzvString& aPrefix, int32_t aNumber,
                                                 const TzvBlobBatchRequestEntry& aEntry) {
  LogLine(zvFormat(u"%s  Entry #%d", {aPrefix, aNumber}));
  LogLine(FormatLogLine(aPrefix, u"  BlobStateInfo     [%s]", {zvrrBlobStateName(aEntry.bbrqeStateInfo)}));
  LogLine(FormatLogLine(aPrefix, u"  FieldNo           [%d]", {static_cast<int32_t>(aEntry.bbrqeFieldNo)}));
  LogBlobNr(aPrefix, aEntry.bbrqeBlobNr);
  // An entry with a file name is logged by that name; its data is shown just when there is no
  // name, and an empty BLOB then leaves the bare caption.
  if (!aEntry.bbrqeFileName.empty())
    LogLine(FormatLogLine(aPrefix, u"  FileName          [%s]", {aEntry.bbrqeFileName}));
  else
    LogBytes(aPrefix + u"  Data", aEntry.bbrqeData);
}

void TzvServerCommandHandler::LogBlobBatchReply(const TzvString& aPrefix, const void* aData, uint32_t aSize) {
  LogLine(aPrefix + u"  BlobBatchRpy");
  TzvBlobBatchReply entries;
  if (aData != nullptr && aSize >= 2) {
    const auto* b = static_cast<const uint8_t*>(aData);
    // The stored count is limited to what the size can hold: a count of 5 in 26 bytes gives 3
    // entries. Less than 2 bytes, or no data, is logged as an empty list.
    const uint32_t count = std::min<uint32_t>(zvReadUInt16LE(b), (aSize - 2) / 8);
    for (uint32_t i = 0; i < count; ++i)
      entries.push_back(TzvBlobBatchReplyEntry{zvReadInt64LE(b + 2 + 8 * i)});
  }
  LogBlobBatchEntries(aPrefix, entries);
}

void TzvServerCommandHandler::LogBlobBatchEntries(const TzvString& aPrefix, const TzvBlobBatchReply& aEntries) {
  LogLine(zvFormat(u"%s  Entries (Count: %d)", {aPrefix, static_cast<int32_t>(aEntries.size())}));
  for (size_t i = 0; i < aEntries.size(); ++i)
    LogBlobBatchEntry(aPrefix + u"  ", static_cast<int32_t>(i), aEntries[i]);
}

void TzvServerCommandHandler::LogBlobBatchEntry(const TzvString& aPrefix, int32_t aNumber,
                                                const TzvBlobBatchReplyEntry& aEntry) {
  LogLine(zvFormat(u"%s  Entry #%d", {aPrefix, aNumber}));
  LogBlobNr(aPrefix, aEntry.bbrpeBlobNr);
}

void TzvServerCommandHandler::LogBatchStream(const TzvString& aPrefix, TzvAbstractCursor* aCursor, const void* aData,
                                             uint32_t aSize) {
  LogData(aPrefix + u"  Stream", aData, aData != nullptr ? static_cast<int32_t>(aSize) : 0);
  // A stream without a full header is not walked; its dump is in the log already.
  if (aCursor == nullptr || aData == nullptr || aSize < zvcBatchHeaderSize) return;
  // The walk runs over a copy: the access owns its stream.
  auto copy = std::make_unique<TzvMemoryStream>();
  copy->WriteBuffer(aData, static_cast<int32_t>(aSize));
  // The access gets the plain pointer first and the release follows once it exists. Without the
  // release both would delete the stream.
  std::unique_ptr<TzvBatchStreamAccess> access(
      aCursor->CreateBatchStreamAccess(copy.get(), TzvRecordGetBatchExOptions{}));
  copy.release(); // the access owns it now
  LogBatchBlobAccess(aPrefix, aCursor, *access);
}

void TzvServerCommandHandler::LogBatchBlobs(const TzvString& aPrefix, TzvBatchStreamAccess& aAccess) {
  TzvBatchBlobAccesses all;
  try {
    // LogBatchBlobAccess has already walked through the entries, so the walk has to start again
    // from the front.
    aAccess.Reset();
    TzvBatchStreamEntry entry;
    while (aAccess.Next(entry)) {
      TzvBatchBlobAccesses blobs;
      // The BLOBs of the entries are gathered in one list, so their numbers run through the whole
      // stream and the count can be logged ahead of them.
      if (aAccess.GetBlobAccesses(entry, blobs, false)) all.insert(all.end(), blobs.begin(), blobs.end());
    }
  } catch (const EzvBaseException& e) {
    // An error ends the walk, but the BLOBs found up to then are still listed below.
    LogLine(aPrefix + u"  " + ResultText(e.ErrorCode()));
  }
  if (all.empty()) return;
  LogLine(zvFormat(u"%s  Blobs (Count: %d)", {aPrefix, static_cast<int32_t>(all.size())}));
  const TzvString inner = aPrefix + u"  ";
  for (size_t i = 0; i < all.size(); ++i) {
    const TzvBatchBlobAccess& b = all[i];
    LogLine(zvFormat(u"%s  Blob #%d", {inner, static_cast<int32_t>(i)}));
    LogLine(FormatLogLine(inner, u"  FieldNo           [%d]", {static_cast<int32_t>(b.bbaFieldNo)}));
    LogBlobNr(inner, b.bbaBlobNr);
    LogLine(FormatLogLine(inner, u"  Result            [%d]", {b.bbaResult}));
    LogData(inner + u"  Data", b.bbaBlobData, b.bbaBlobData != nullptr ? static_cast<int32_t>(b.bbaSize) : 0);
  }
}

void TzvServerCommandHandler::LogBatchBlobAccess(const TzvString& aPrefix, TzvAbstractCursor* aCursor,
                                                 TzvBatchStreamAccess& aAccess) {
  // Logged ahead of the entries, so both numbers are there even if the walk fails.
  const uint32_t innerError = aAccess.InnerError();
  LogLine(FormatLogLine(aPrefix, u"    InnerErr        [%d / $%x]", {innerError, innerError}));
  LogLine(FormatLogLine(aPrefix, u"    BlkRdCnt        [%d]", {aAccess.Count()}));
  try {
    aAccess.Reset();
    TzvBatchStreamEntry entry;
    int32_t number = 0;
    while (aAccess.Next(entry)) {
      const TzvString inner = aPrefix + u"  ";
      // Each entry is dumped whole and then taken apart one level deeper. Record, bookmark and
      // cache info are optional and are logged just when the entry has them.
      LogData(zvFormat(u"%s  Entry #%d", {aPrefix, number++}), entry.bseEntryBase, static_cast<int32_t>(entry.bseSize));
      const auto result = static_cast<TzvResult>(entry.bseResult);
      LogLine(FormatLogLine(inner, u"  Result            [%d / $%x | %s]",
                            {entry.bseResult, entry.bseResult, ResultText(result)}));
      if (entry.bseRecord != nullptr) LogRecord(inner, aCursor, entry.bseRecord, aAccess.RecordLength());
      if (entry.bseBookmark != nullptr && aAccess.BookmarkSize() > 0)
        LogBookmarkData(inner, aCursor, entry.bseBookmark, aAccess.BookmarkSize());
      if (entry.bseCacheInfo != nullptr) {
        // Decoded from the 20 bytes in the stream by offset, then logged by LogIndexedCacheInfo,
        // which puts the same bytes together again for its dump.
        TzvIndexedRecordCacheInfo info;
        info.irciRefNr = zvReadInt64LE(entry.bseCacheInfo);
        info.irciModifyLSN = zvReadInt64LE(entry.bseCacheInfo + 8);
        info.irciIndex = zvReadInt32LE(entry.bseCacheInfo + 16);
        LogIndexedCacheInfo(inner, info);
      }
    }
  } catch (const EzvBaseException& e) {
    // An error ends the entries alone; the BLOBs and the invalid list below are still tried.
    LogLine(aPrefix + u"  " + ResultText(e.ErrorCode()));
  }
  if (aAccess.Options().Contains(TzvRecordGetBatchExOption::gboBlobs)) LogBatchBlobs(aPrefix, aAccess);
  const uint8_t* invalidCount = aAccess.InvalidCount();
  if (invalidCount != nullptr && aAccess.InvalidInfos() != nullptr) {
    const uint32_t count = zvReadUInt32LE(invalidCount);
    const uint8_t* infos = aAccess.InvalidInfos();
    // The end of the stream limits the list, whatever the count says: with a count of 10 and 50
    // bytes left, three infos of 16 bytes are read.
    const uint8_t* end = aAccess.Memory() + aAccess.Size();
    TzvRecordCacheInfos list;
    for (uint32_t i = 0; i < count && infos + zvRecordCacheInfoSize * (i + 1) <= end; ++i)
      list.push_back(zvrrGetCacheInfo(infos + zvRecordCacheInfoSize * i));
    LogLine(aPrefix + u"  Invalid");
    LogCacheInfoArray(aPrefix + u"  ", static_cast<int32_t>(list.size()), list.data(), nullptr);
  }
}
