// Handlers of the record batches (897, 901), the insert batch (898) and the bulk copy and delete (899, 902, 900).
// The batch streams pass through unchanged: the reply is the stream the cursor filled, the insert batch is the
// request body as the cursor reads it (it skips the cursor ID).
#include "zvchCommandHandler.h"

#include <memory>

#include "zvllConst.h"
#include "zvllTransport.h"
#include "zvsdBatchStream.h"

namespace {

constexpr intptr_t zvchCbCutoffAt = 4;
constexpr intptr_t zvchCbOptionsAt = 8;
constexpr intptr_t zvchCbMaxRecordsAt = 8;
constexpr intptr_t zvchCbOptions2At = 12;
constexpr intptr_t zvchCbDestCurIDAt = 4;
constexpr intptr_t zvchCbCopyModeAt = 8;
constexpr intptr_t zvchCbMaxTransAt = 9;
constexpr intptr_t zvchCbCheckValAt = 13;

} // namespace

void TzvServerCommandHandler::CursorRecordGetBatch(TzvDataMessage* aMessage) {
  const bool second = (aMessage->dmMsg & 0xFFFF) == zvnmCursorRecordGetBatch2;
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const int32_t cutoff = request.Integer(zvchCbCutoffAt);
  const int32_t maxRecords = second ? request.Integer(zvchCbMaxRecordsAt) : -1;
  const auto options =
      TzvRecordGetBatchExOptions::FromBits(request.Byte(second ? zvchCbOptions2At : zvchCbOptionsAt));

  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvFormat(u"  CursorID          [%s]", {CursorIDText(aMessage->dmSessionID, cursorID)}),
                          zvFormat(u"  CutoffSize        [%d]", {cutoff}),
                          zvFormat(u"  MaxRecords        [%d]", {maxRecords}),
                          zvFormat(u"  Options           [%d]", {options.GetBits()})});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  TzvBatchStreamAccess* rawAccess = nullptr;
  if (result == 0)
    result = cursor->RecordGetBatch(cutoff, options, rawAccess, maxRecords,
                                    !options.Contains(TzvRecordGetBatchExOption::gboBackwards));
  const std::unique_ptr<TzvBatchStreamAccess> access(rawAccess);
  if (logOn && LogResult(result) && access != nullptr)
    LogBatchStream(u"  ", cursor, access->Memory(), static_cast<uint32_t>(access->Size()));
  const void* data = access != nullptr ? access->Memory() : nullptr;
  const int64_t size = access != nullptr ? access->Size() : 0;
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), size > 0 ? data : nullptr,
                          static_cast<int32_t>(size));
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
