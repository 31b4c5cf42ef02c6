// Handlers of the cursor BLOB block: BLOB create, create from a file, delete, free, read, write, truncate, length and
// the snapshot read in their three generations, replace, cancel and the BLOB batch; besides them auto-increment get
// and set, the table password change and cursor close.
//
// The generations differ only in their encoding and in what they tell the engine: the first is packed (the cursor ID
// at offset 0, fields at fixed offsets) and passes field -1 and the empty record identity; the second is typed and
// passes the field; the third also passes the record identity and may ask whether the BLOB moved to a new number.
// One handler serves an operation in every generation: zvcbReadRequest decodes the request by its id into a
// TzvCursorBlobRequest, so the engine call and the reply are written once.
//
// Reads reserve at most 1 MB of the reply up front and grow with the bytes the engine actually delivers, never beyond
// the requested length, so a client cannot make the server reserve a large block by asking for it. Writes hand the
// engine a pointer into the request; the request view checks first that the bytes are there (9986 otherwise).
#include <algorithm>
#include <cstring>
#include <vector>

#include "zvchCommandHandler.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllTransport.h"

namespace {

enum class TzvCursorBlobGeneration : uint8_t { cbgPacked = 1, cbgTyped = 2, cbgRecID = 3 };

// A decoded BLOB request; fields a request does not carry keep their defaults (field -1, the empty identity).
struct TzvCursorBlobRequest {
  TzvCursorBlobGeneration Generation = TzvCursorBlobGeneration::cbgPacked;
  TzvBaseID CursorID = 0;
  int32_t FieldNo = -1;
  TzvRecID RecID = zvEmptyRecID;
  TzvBlobNr BlobNr = 0;
  uint32_t Offset = 0;
  int64_t Len = 0; // as the client sent it (a typed Integer may be negative)
  uint32_t BlobLength = 0;
  bool ReadOrg = false;
  TzvString FileName;
  uint8_t Snapshot = 0;
  bool HasBlobLen = false;
  bool HasNewBlobNr = false;
  const uint8_t* Data = nullptr; // the bytes of a write, inside the request
};

// The operations; they decide which fields a request carries.
enum class TzvCursorBlobOp : uint8_t {
  cboCreate, cboCreateFile, cboDelete, cboRead, cboWrite, cboTruncate, cboGetLength, cboReadSnapshoted, cboReplace
};

// The most a read reserves before the engine delivers anything.
constexpr int64_t zvcbMaxReadReserve = 1024 * 1024;
// The largest reply size (a signed 32-bit length).
constexpr int64_t zvcbMaxReply = 0x7FFFFFFF;

TzvCursorBlobGeneration zvcbGenerationOf(TzvMsgID aMsgID) noexcept {
  if (aMsgID >= zvnmCursorBlobCreate3 && aMsgID <= zvnmCursorBlobReadSnapshoted2)
    return TzvCursorBlobGeneration::cbgRecID;
  if (aMsgID >= zvnmCursorBlobCreate2 && aMsgID <= zvnmCursorBlobReadSnapshoted)
    return TzvCursorBlobGeneration::cbgTyped;
  if (aMsgID == zvnmCursorBlobReplace) return TzvCursorBlobGeneration::cbgRecID;
  return TzvCursorBlobGeneration::cbgPacked;
}

void zvcbReadRecID(TzvReader& aReader, TzvRecID& aRecID) {
  aRecID.ridRefNr = aReader.ReadInt64();
  aRecID.ridInsertLSN = aReader.ReadInt64();
}

// Decodes aMessage for aOp. Malformed requests raise (the transport answers them); a write's bytes must lie inside
// the request (9986 otherwise).
TzvCursorBlobRequest zvcbReadRequest(const TzvDataMessage* aMessage, TzvCursorBlobOp aOp) {
  TzvCursorBlobRequest r;
  r.Generation = zvcbGenerationOf(aMessage->dmMsg);
  if (r.Generation == TzvCursorBlobGeneration::cbgPacked) {
    const TzvRequestView view(aMessage);
    r.CursorID = view.BaseID(0);
    switch (aOp) {
    case TzvCursorBlobOp::cboCreate:
      break;
    case TzvCursorBlobOp::cboCreateFile:
      r.FileName = view.ShortString(4);
      break;
    case TzvCursorBlobOp::cboDelete:
      r.BlobNr = view.Int64(4);
      break;
    case TzvCursorBlobOp::cboGetLength:
      r.BlobNr = view.Int64(4);
      if (aMessage->dmMsg == zvnmCursorBlobGetLengthEx) r.ReadOrg = view.Boolean(12);
      break;
    case TzvCursorBlobOp::cboTruncate:
      r.BlobNr = view.Int64(4);
      r.BlobLength = view.Cardinal(12);
      break;
    case TzvCursorBlobOp::cboRead:
    case TzvCursorBlobOp::cboWrite:
      r.BlobNr = view.Int64(4);
      r.Offset = view.Cardinal(12);
      r.Len = view.Integer(16);
      if (aOp == TzvCursorBlobOp::cboWrite) {
        if (r.Len < 0) TzvRequestView::RaiseInvalid();
        r.Data = view.Bytes(20, static_cast<intptr_t>(r.Len));
      }
      break;
    default:
      TzvRequestView::RaiseInvalid();
    }
    return r;
  }
  TzvCursorReader reader(aMessage);
  r.CursorID = static_cast<TzvBaseID>(reader.CursorID);
  const bool third = r.Generation == TzvCursorBlobGeneration::cbgRecID;
  r.FieldNo = reader.ReadInteger();
  switch (aOp) {
  case TzvCursorBlobOp::cboCreate:
    break;
  case TzvCursorBlobOp::cboCreateFile:
    r.FileName = reader.ReadString();
    break;
  case TzvCursorBlobOp::cboDelete:
    r.BlobNr = reader.ReadInt64();
    break;
  case TzvCursorBlobOp::cboRead:
  case TzvCursorBlobOp::cboReadSnapshoted:
    r.BlobNr = reader.ReadInt64();
    r.Offset = static_cast<uint32_t>(reader.ReadInteger());
    r.Len = reader.ReadInteger();
    r.ReadOrg = reader.ReadBoolean();
    if (aOp == TzvCursorBlobOp::cboReadSnapshoted) {
      r.Snapshot = static_cast<uint8_t>(reader.ReadInteger() & 0xFF);
      r.HasBlobLen = reader.ReadBoolean();
    }
    break;
  case TzvCursorBlobOp::cboWrite:
    r.BlobNr = reader.ReadInt64();
    r.Offset = static_cast<uint32_t>(reader.ReadInteger());
    r.Len = reader.ReadInteger();
    break;
  case TzvCursorBlobOp::cboReplace:
    r.BlobNr = reader.ReadInt64();
    r.Len = reader.ReadInteger();
    break;
  case TzvCursorBlobOp::cboTruncate:
    r.BlobNr = reader.ReadInt64();
    r.BlobLength = static_cast<uint32_t>(reader.ReadInteger());
    break;
  case TzvCursorBlobOp::cboGetLength:
    r.BlobNr = reader.ReadInt64();
    r.ReadOrg = reader.ReadBoolean();
    break;
  }
  if (third) {
    zvcbReadRecID(reader, r.RecID);
    if (aOp == TzvCursorBlobOp::cboRead || aOp == TzvCursorBlobOp::cboReadSnapshoted ||
        aOp == TzvCursorBlobOp::cboGetLength)
      r.HasNewBlobNr = reader.ReadBoolean();
  }
  if (aOp == TzvCursorBlobOp::cboWrite || aOp == TzvCursorBlobOp::cboReplace) {
    // The bytes follow the last typed value; they must all be inside the request.
    if (r.Len < 0) TzvRequestView::RaiseInvalid();
    r.Data = TzvRequestView::After(aMessage, reader).Bytes(0, static_cast<intptr_t>(r.Len));
  }
  return r;
}

// The reply of a read: aHead bytes (zero until written) followed by what the engine delivers, at most aLen bytes.
// The buffer starts at the head plus up to 1 MB and grows with the bytes actually written.
class TzvCursorBlobReadStream : public TzvStream {
public:
  TzvCursorBlobReadStream(uint32_t aHead, int64_t aLen) : cbrsHead(aHead), cbrsLimit(aLen) {
    cbrsBuffer.reserve(static_cast<size_t>(aHead + std::min(aLen, zvcbMaxReadReserve)));
    cbrsBuffer.resize(aHead, 0);
  }
  int32_t Read(void* aBuffer, int32_t aCount) override {
    const int64_t n = std::clamp<int64_t>(DataSize() - cbrsPos, 0, aCount < 0 ? 0 : aCount);
    if (n > 0) std::memcpy(aBuffer, cbrsBuffer.data() + cbrsHead + cbrsPos, static_cast<size_t>(n));
    cbrsPos += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void* aBuffer, int32_t aCount) override {
    const int64_t n = std::clamp<int64_t>(cbrsLimit - cbrsPos, 0, aCount < 0 ? 0 : aCount);
    if (n == 0) return 0;
    const size_t end = static_cast<size_t>(cbrsHead + cbrsPos + n);
    if (end > cbrsBuffer.capacity()) {
      // Grow geometrically, never beyond the head plus the requested length.
      const size_t cap = std::max(end, cbrsBuffer.capacity() * 2);
      cbrsBuffer.reserve(std::min(cap, static_cast<size_t>(cbrsHead + cbrsLimit)));
    }
    if (end > cbrsBuffer.size()) cbrsBuffer.resize(end);
    std::memcpy(cbrsBuffer.data() + cbrsHead + cbrsPos, aBuffer, static_cast<size_t>(n));
    cbrsPos += n;
    return static_cast<int32_t>(n);
  }
  int64_t Seek(int64_t aOffset, TzvSeekOrigin aOrigin) override {
    int64_t base = 0;
    if (aOrigin == TzvSeekOrigin::soCurrent) base = cbrsPos;
    if (aOrigin == TzvSeekOrigin::soEnd) base = DataSize();
    cbrsPos = std::clamp<int64_t>(base + aOffset, 0, cbrsLimit);
    return cbrsPos;
  }
  int64_t GetSize() override { return DataSize(); }

  // The bytes read: the stream position after the engine's call.
  uint32_t BytesRead() const noexcept { return static_cast<uint32_t>(cbrsPos); }
  uint8_t* Head() noexcept { return cbrsBuffer.data(); }
  // The head followed by the bytes read.
  const uint8_t* Reply() const noexcept { return cbrsBuffer.data(); }
  int32_t ReplySize() const noexcept { return static_cast<int32_t>(cbrsHead + cbrsPos); }
  const uint8_t* DataBytes() const noexcept { return cbrsBuffer.data() + cbrsHead; }

private:
  int64_t DataSize() const noexcept { return static_cast<int64_t>(cbrsBuffer.size()) - cbrsHead; }
  std::vector<uint8_t> cbrsBuffer;
  int64_t cbrsHead;
  int64_t cbrsLimit;
  int64_t cbrsPos = 0;
};

// A read's length must be 0 or more and its reply must fit a signed 32-bit size.
void zvcbCheckReadLen(int64_t aLen, uint32_t aHead) {
  if (aLen < 0) throw ERangeError(u"Range check error");
  if (aLen + aHead >= zvcbMaxReply) throw EIntOverflow(zvSIntOverflow);
}

// The reply's new-number pair: 255 and the number when the engine set it (for reads only when it differs). A new
// number of 0 names no BLOB (the record's field is NULL now): nothing moved that the client could follow.
void zvcbPutNewBlobNr(uint8_t* aDest, const TzvCursorBlobRequest& aRequest, const TzvNewBlobNr& aNew, bool aRead) {
  const bool moved = aRequest.HasNewBlobNr && aNew.nbnSet && aNew.nbnBlobNr != 0 &&
                     (!aRead || aNew.nbnBlobNr != aRequest.BlobNr);
  aDest[0] = moved ? 255 : 0;
  zvWriteInt64LE(aDest + 1, moved ? aNew.nbnBlobNr : 0);
}

const char16_t* zvcbBool(bool aValue) noexcept {
  return aValue ? u"True" : u"False";
}

} // namespace

// ---- logging -------------------------------------------------------------------------------------------------------

namespace {

void zvcbLogRequest(TzvServerCommandHandler& aHandler, TzvDataMessage* aMessage, const TzvCursorBlobRequest& aRequest,
                    TzvCursorBlobOp aOp) {
  aHandler.LogSharedRequest(
      aMessage, {zvFormat(u"  CursorID          [%s]", {aHandler.CursorIDText(aMessage->dmSessionID, aRequest.CursorID)})});
  if (aRequest.Generation != TzvCursorBlobGeneration::cbgPacked)
    aHandler.LogLine(zvFormat(u"  FieldNo           [%d]", {aRequest.FieldNo}));
  if (aOp == TzvCursorBlobOp::cboCreateFile) aHandler.LogLine(zvFormat(u"  FileName          [%s]", {aRequest.FileName}));
  if (aOp != TzvCursorBlobOp::cboCreate && aOp != TzvCursorBlobOp::cboCreateFile)
    aHandler.LogBlobNr(TzvString(), aRequest.BlobNr);
  if (aOp == TzvCursorBlobOp::cboRead || aOp == TzvCursorBlobOp::cboWrite || aOp == TzvCursorBlobOp::cboReadSnapshoted)
    aHandler.LogLine(zvFormat(u"  Offset            [%d]", {aRequest.Offset}));
  if (aOp == TzvCursorBlobOp::cboRead || aOp == TzvCursorBlobOp::cboWrite ||
      aOp == TzvCursorBlobOp::cboReadSnapshoted || aOp == TzvCursorBlobOp::cboReplace)
    aHandler.LogLine(zvFormat(u"  Len               [%d]", {aRequest.Len}));
  if (aOp == TzvCursorBlobOp::cboTruncate)
    aHandler.LogLine(zvFormat(u"  BlobLength        [%d]", {aRequest.BlobLength}));
  if (aOp == TzvCursorBlobOp::cboRead || aOp == TzvCursorBlobOp::cboReadSnapshoted ||
      aOp == TzvCursorBlobOp::cboGetLength)
    aHandler.LogLine(zvFormat(u"  ReadOrg           [%s]", {zvcbBool(aRequest.ReadOrg)}));
  if (aOp == TzvCursorBlobOp::cboReadSnapshoted) {
    aHandler.LogLine(zvFormat(u"  Snapshot          [%d]", {static_cast<int32_t>(aRequest.Snapshot)}));
    aHandler.LogLine(zvFormat(u"  HasBlobLen        [%s]", {zvcbBool(aRequest.HasBlobLen)}));
  }
  if (aRequest.Generation == TzvCursorBlobGeneration::cbgRecID) {
    if (aOp == TzvCursorBlobOp::cboRead || aOp == TzvCursorBlobOp::cboReadSnapshoted ||
        aOp == TzvCursorBlobOp::cboGetLength)
      aHandler.LogLine(zvFormat(u"  HasNewBlobNr      [%s]", {zvcbBool(aRequest.HasNewBlobNr)}));
    aHandler.LogRecID(TzvString(), aRequest.RecID);
  }
  if (aRequest.Data != nullptr) aHandler.LogData(u"  Blob", aRequest.Data, static_cast<int32_t>(aRequest.Len));
}

// Decodes, logs and resolves the cursor (nil when it does not resolve; aResult its lookup's answer).
TzvAbstractCursor* zvcbBegin(TzvServerCommandHandler& aHandler, TzvDataMessage* aMessage, TzvCursorBlobOp aOp,
                             TzvCursorBlobRequest& aRequest, TzvResult& aResult) {
  aRequest = zvcbReadRequest(aMessage, aOp);
  if (aHandler.RequestLogOn()) zvcbLogRequest(aHandler, aMessage, aRequest, aOp);
  TzvAbstractCursor* cursor = nullptr;
  aResult = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, aRequest.CursorID, cursor);
  return aResult == 0 ? cursor : nullptr;
}

void zvcbReply(TzvDataMessage* aMessage, TzvResult aResult, const void* aData, int32_t aSize) {
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(aResult), aSize > 0 ? aData : nullptr, aSize);
}

} // namespace

// ---- creates, deletes, truncate, length -------------------------------------------------------------------------

void TzvServerCommandHandler::CursorBlobCreate(TzvDataMessage* aMessage) {
  const bool fromFile = aMessage->dmMsg == zvnmCursorBlobCreateFile || aMessage->dmMsg == zvnmCursorBlobCreateFile2 ||
                        aMessage->dmMsg == zvnmCursorBlobCreateFile3;
  TzvCursorBlobRequest request;
  TzvResult result = 0;
  TzvAbstractCursor* cursor =
      zvcbBegin(*this, aMessage, fromFile ? TzvCursorBlobOp::cboCreateFile : TzvCursorBlobOp::cboCreate, request, result);
  TzvBlobNr blobNr = 0;
  if (cursor != nullptr)
    result = fromFile ? cursor->BlobCreateFile(request.RecID, request.FieldNo, request.FileName, blobNr)
                      : cursor->BlobCreate(request.RecID, request.FieldNo, blobNr);
  // The 8 bytes go out in full whatever the result; zeros unless the create succeeded.
  uint8_t reply[8] = {};
  if (result == 0) zvWriteInt64LE(reply, blobNr);
  if (RequestLogOn() && LogResult(result)) LogBlobNr(TzvString(), blobNr);
  zvcbReply(aMessage, result, reply, sizeof(reply));
}

void TzvServerCommandHandler::CursorBlobDelete(TzvDataMessage* aMessage) {
  TzvCursorBlobRequest request;
  TzvResult result = 0;
  TzvAbstractCursor* cursor = zvcbBegin(*this, aMessage, TzvCursorBlobOp::cboDelete, request, result);
  if (cursor != nullptr) {
    const TzvMsgID id = aMessage->dmMsg;
    const bool free = id == zvnmCursorBlobFree || id == zvnmCursorBlobFree2 || id == zvnmCursorBlobFree3;
    result = free ? cursor->BlobFree(request.RecID, request.FieldNo, request.BlobNr)
                  : cursor->BlobDelete(request.RecID, request.FieldNo, request.BlobNr);
  }
  if (RequestLogOn()) LogResult(result);
  zvcbReply(aMessage, result, nullptr, 0);
}

void TzvServerCommandHandler::CursorBlobTruncate(TzvDataMessage* aMessage) {
  TzvCursorBlobRequest request;
  TzvResult result = 0;
  TzvAbstractCursor* cursor = zvcbBegin(*this, aMessage, TzvCursorBlobOp::cboTruncate, request, result);
  if (cursor != nullptr)
    result = cursor->BlobTruncate(request.RecID, request.FieldNo, request.BlobNr, request.BlobLength);
  if (RequestLogOn()) LogResult(result);
  zvcbReply(aMessage, result, nullptr, 0);
}

void TzvServerCommandHandler::CursorBlobGetLength(TzvDataMessage* aMessage) {
  TzvCursorBlobRequest request;
  TzvResult result = 0;
  TzvAbstractCursor* cursor = zvcbBegin(*this, aMessage, TzvCursorBlobOp::cboGetLength, request, result);
  uint32_t length = 0;
  TzvNewBlobNr newNr{request.BlobNr, false};
  if (cursor != nullptr)
    result = cursor->BlobGetLength(request.RecID, request.FieldNo, request.BlobNr, length, request.ReadOrg,
                                   request.HasNewBlobNr ? &newNr : nullptr);
  // Zero-filled and sent in full: 4 bytes, or 13 with the new-number pair.
  uint8_t reply[13] = {};
  if (result == 0) zvWriteUInt32LE(reply, length);
  const bool third = request.Generation == TzvCursorBlobGeneration::cbgRecID;
  if (third) zvcbPutNewBlobNr(reply + 4, request, newNr, false);
  if (RequestLogOn() && LogResult(result)) {
    LogLine(zvFormat(u"  Length            [%d]", {length}));
    if (third) LogLine(zvFormat(u"  HasNewBlobNr      [%d]", {static_cast<int32_t>(reply[4])}));
  }
  zvcbReply(aMessage, result, reply, third ? 13 : 4);
}

// ---- reads ---------------------------------------------------------------------------------------------------------

void TzvServerCommandHandler::CursorBlobRead(TzvDataMessage* aMessage) {
  TzvCursorBlobRequest request;
  TzvResult result = 0;
  TzvAbstractCursor* cursor = zvcbBegin(*this, aMessage, TzvCursorBlobOp::cboRead, request, result);
  // The head: 4 bytes of count (917), nothing (2197), count, new-number flag and number (2709).
  const uint32_t head = request.Generation == TzvCursorBlobGeneration::cbgPacked ? 4
                        : request.Generation == TzvCursorBlobGeneration::cbgTyped ? 0
                                                                                   : 13;
  zvcbCheckReadLen(request.Len, head);
  if (cursor == nullptr) {
    if (RequestLogOn()) LogResult(result);
    zvcbReply(aMessage, result, nullptr, 0);
    return;
  }
  TzvCursorBlobReadStream stream(head, request.Len);
  TzvNewBlobNr newNr{request.BlobNr, false};
  result = cursor->BlobRead(request.RecID, request.FieldNo, request.BlobNr, request.Offset,
                            static_cast<uint32_t>(request.Len), &stream, request.ReadOrg,
                            request.HasNewBlobNr ? &newNr : nullptr);
  const uint32_t bytesRead = stream.BytesRead();
  if (head >= 4) zvWriteUInt32LE(stream.Head(), bytesRead);
  if (head == 13) zvcbPutNewBlobNr(stream.Head() + 4, request, newNr, true);
  if (RequestLogOn() && LogResult(result)) LogLine(zvFormat(u"  BytesRead         [%d]", {bytesRead}));
  // The third generation answers its head also on failure; the others send nothing with a failure.
  if (result != 0 && head != 13) {
    zvcbReply(aMessage, result, nullptr, 0);
    return;
  }
  zvcbReply(aMessage, result, stream.Reply(), stream.ReplySize());
}

void TzvServerCommandHandler::CursorBlobReadSnapshoted(TzvDataMessage* aMessage) {
  TzvCursorBlobRequest request;
  TzvResult result = 0;
  TzvAbstractCursor* cursor = zvcbBegin(*this, aMessage, TzvCursorBlobOp::cboReadSnapshoted, request, result);
  const bool third = request.Generation == TzvCursorBlobGeneration::cbgRecID;
  const uint32_t head = third ? 18 : 9;
  zvcbCheckReadLen(request.Len, head);
  if (cursor == nullptr) {
    if (RequestLogOn()) LogResult(result);
    zvcbReply(aMessage, result, nullptr, 0);
    return;
  }
  TzvCursorBlobReadStream stream(head, request.Len);
  TzvNewBlobNr newNr{request.BlobNr, false};
  auto state = static_cast<TzvBlobReadSnapshotState>(request.Snapshot);
  uint32_t blobLen = 0;
  result = cursor->BlobReadSnapshoted(request.RecID, request.FieldNo, request.BlobNr, request.Offset,
                                      static_cast<uint32_t>(request.Len), &stream, request.ReadOrg, state,
                                      request.HasBlobLen ? &blobLen : nullptr, request.HasNewBlobNr ? &newNr : nullptr);
  const uint32_t bytesRead = stream.BytesRead();
  uint8_t* h = stream.Head();
  h[0] = static_cast<uint8_t>(state);
  zvWriteUInt32LE(h + 1, blobLen);
  zvWriteUInt32LE(h + 5, bytesRead);
  if (third) zvcbPutNewBlobNr(h + 9, request, newNr, true);
  if (RequestLogOn() && LogResult(result)) {
    LogLine(zvFormat(u"  BytesRead         [%d]", {bytesRead}));
    LogLine(zvFormat(u"  Snapshot          [%d]", {static_cast<int32_t>(h[0])}));
    LogLine(zvFormat(u"  BlobLength        [%d]", {blobLen}));
  }
  // The head goes out also on failure.
  zvcbReply(aMessage, result, stream.Reply(), stream.ReplySize());
}

// ---- writes and replace --------------------------------------------------------------------------------------------

void TzvServerCommandHandler::CursorBlobWrite(TzvDataMessage* aMessage) {
  TzvCursorBlobRequest request;
  TzvResult result = 0;
  TzvAbstractCursor* cursor = zvcbBegin(*this, aMessage, TzvCursorBlobOp::cboWrite, request, result);
  // The engine writes straight from the request.
  if (cursor != nullptr)
    result = cursor->BlobWrite(request.RecID, request.FieldNo, request.BlobNr, request.Offset,
                               static_cast<uint32_t>(request.Len), request.Data);
  if (RequestLogOn()) LogResult(result);
  zvcbReply(aMessage, result, nullptr, 0);
}

void TzvServerCommandHandler::CursorBlobReplace(TzvDataMessage* aMessage) {
  TzvCursorBlobRequest request;
  TzvResult result = 0;
  TzvAbstractCursor* cursor = zvcbBegin(*this, aMessage, TzvCursorBlobOp::cboReplace, request, result);
  TzvBlobNr blobNr = request.BlobNr;
  if (cursor != nullptr)
    result = cursor->BlobReplace(request.RecID, request.FieldNo, blobNr, static_cast<uint32_t>(request.Len),
                                 request.Data);
  if (RequestLogOn() && LogResult(result)) LogBlobNr(TzvString(), blobNr);
  // The number as the engine left it, whatever the result.
  TzvReplyWriter writer(aMessage->dmMsg);
  writer.Error = static_cast<uint32_t>(result);
  writer.WriteInteger(static_cast<int64_t>(blobNr));
  writer.Send();
}

void TzvServerCommandHandler::CursorBlobsCancel(TzvDataMessage* aMessage) {
  TzvCursorReader reader(aMessage);
  const auto cursorID = static_cast<TzvBaseID>(reader.CursorID);
  const TzvRefNr refNr = reader.ReadInt64();
  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)})});
    LogRefNr(TzvString(), refNr);
  }
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result == 0) result = cursor->BlobsCancel(refNr);
  if (logOn) LogResult(result);
  TzvReplyWriter writer(aMessage->dmMsg);
  writer.Error = static_cast<uint32_t>(result);
  writer.Send();
}

void TzvServerCommandHandler::CursorBlobBatchProcess(TzvDataMessage* aMessage) {
  TzvCursorReader reader(aMessage);
  const auto cursorID = static_cast<TzvBaseID>(reader.CursorID);
  TzvBlobBatchRequest batch;
  bbrqRead(batch, reader);
  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)})});
    LogBlobBatchRequest(TzvString(), batch);
  }
  TzvRecordReply reply;
  InitRecordReply(reply, this);
  reply.rrBlobBatchRequest = bbrqIsValid(batch) ? &batch : nullptr;
  SetupRecordReply(reply, 0, 0, 0, 0, false);
  RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID);
  ProcessBlobBatch(reply);
  // The reply area when the batch answered entries; nothing when the request was empty or nothing was processed.
  const uint8_t* area = reply.BlobBatchReplyPtr();
  const int32_t size = area != nullptr && zvReadUInt16LE(area) > 0 ? bbrpSizeFor(area) : 0;
  if (logOn && LogResult(reply.rrResult) && size > 0) LogBlobBatchReply(TzvString(), area, static_cast<uint32_t>(size));
  zvcbReply(aMessage, reply.rrResult, area, size);
}

// ---- auto-increment, password, close -------------------------------------------------------------------------------

void TzvServerCommandHandler::CursorAutoIncGet(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)})});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  uint32_t value = 0;
  if (result == 0) result = cursor->AutoIncGet(value, false);
  uint8_t reply[4] = {};
  if (result == 0) zvWriteUInt32LE(reply, value);
  if (logOn && LogResult(result)) LogLine(zvFormat(u"  AutoInc           [%d]", {value}));
  zvcbReply(aMessage, result, reply, sizeof(reply));
}

void TzvServerCommandHandler::CursorAutoIncSet(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const uint32_t value = request.Cardinal(4);
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)}),
                          zvFormat(u"  AutoInc           [%d]", {value})});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result == 0) result = cursor->AutoIncSet(value);
  if (logOn) LogResult(result);
  zvcbReply(aMessage, result, nullptr, 0);
}

void TzvServerCommandHandler::CursorChangePassword(TzvDataMessage* aMessage) {
  TzvCursorReader reader(aMessage);
  const auto cursorID = static_cast<TzvBaseID>(reader.CursorID);
  const TzvString password = reader.ReadWideString();
  const bool logOn = RequestLogOn();
  // The new password is never logged.
  if (logOn) LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)})});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result == 0) result = cursor->ChangePassword(password);
  if (logOn) LogResult(result);
  zvcbReply(aMessage, result, nullptr, 0);
}

void TzvServerCommandHandler::CursorClose(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)})});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result == 0) result = cursor->Close();
  if (logOn) LogResult(result);
  zvcbReply(aMessage, result, nullptr, 0);
}
