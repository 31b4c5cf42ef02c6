// Handlers of the task block (1281-1535): status (packed and typed), cancel, options, close and the task's channel
// open. Every request names the task first; it resolves as a task info of the calling session. Status values are
// not written to the request log.
#include "zvchChannelOpen.h"
#include "zvchCommandHandler.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllTransport.h"
#include "zvsdStatement.h"

namespace {

// The packed status reply: the first 26 bytes of the task status.
constexpr int32_t zvchTaskStatusSize = 26;

// Fixed layout: six 32-bit little-endian fields at offsets 0 to 20, then one byte each at 24 and
// 25, which makes 26. The array-reference parameter lets only a buffer of exactly that size
// compile. tsErrorMessage has no place here; only TaskGetStatus30500 sends it.
void zvchTaskPackStatus(const TzvTaskStatus& aStatus, uint8_t (&aReply)[zvchTaskStatusSize]) {
  zvWriteUInt32LE(aReply + 0, aStatus.tsStartTime);
  zvWriteUInt32LE(aReply + 4, aStatus.tsSnapshotTime);
  zvWriteUInt32LE(aReply + 8, aStatus.tsTotalRecs);
  zvWriteUInt32LE(aReply + 12, aStatus.tsRecsRead);
  zvWriteUInt32LE(aReply + 16, aStatus.tsRecsWritten);
  zvWriteUInt32LE(aReply + 20, aStatus.tsErrorCode);
  aReply[24] = aStatus.tsPercentDone;
  aReply[25] = aStatus.tsFinished ? 1 : 0;
}

} // namespace

TzvString TzvServerCommandHandler::TaskLine(TzvBaseID aTaskID) {
  return zvFormat(u"  TaskID            [%x]", {aTaskID});
}

void TzvServerCommandHandler::TaskGetStatus(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID taskID = request.BaseID(0);
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {TaskLine(taskID)});
  TzvTaskStatus status;
  TzvAbstractTaskInfo* task = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, taskID, task);
  bool completed = false;
  // Two errors stay apart here: the result says whether the status could be read, while
  // tsErrorCode travels inside it as data. completed is only needed to make the call; the finish
  // flag sent is tsFinished.
  if (result == 0) result = task->GetStatus(completed, status);
  // Zero-filled and sent at full size whatever the result.
  uint8_t reply[zvchTaskStatusSize] = {};
  if (result == 0) zvchTaskPackStatus(status, reply);
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

// Typed counterpart of TaskGetStatus. On failure the reply holds the error code and no fields at
// all, instead of a zero-filled block, so a client has to check the error before reading. The
// order of the writes below is the order in which the fields are read back.
void TzvServerCommandHandler::TaskGetStatus30500(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  const auto taskID = static_cast<TzvBaseID>(reader.ReadInteger());
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {TaskLine(taskID)});
  TzvTaskStatus status;
  TzvAbstractTaskInfo* task = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, taskID, task);
  bool completed = false;
  if (result == 0) result = task->GetStatus(completed, status);
  TzvReplyWriter& writer = reader.Reply();
  writer.Error = static_cast<uint32_t>(result);
  if (result == 0) {
    // The unsigned 32-bit counters travel as 64-bit values, so values above 2^31 stay exact.
    writer.WriteInteger(static_cast<int64_t>(status.tsStartTime));
    writer.WriteInteger(static_cast<int64_t>(status.tsSnapshotTime));
    writer.WriteInteger(static_cast<int64_t>(status.tsTotalRecs));
    writer.WriteInteger(static_cast<int64_t>(status.tsRecsRead));
    writer.WriteInteger(static_cast<int64_t>(status.tsRecsWritten));
    writer.WriteInteger(static_cast<int64_t>(status.tsErrorCode));
    writer.WriteInteger(static_cast<int32_t>(status.tsPercentDone));
    writer.WriteBoolean(status.tsFinished);
    writer.WriteString(status.tsErrorMessage);
  }
  if (logOn) LogResult(result);
  writer.Send();
}

void TzvServerCommandHandler::TaskPacked(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID taskID = request.BaseID(0);
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {TaskLine(taskID)});
  TzvAbstractTaskInfo* task = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, taskID, task);
  // Any id other than zvnmTaskCancel closes the task, so only the cancel and close ids may be
  // routed here. The task pointer is not used again after this line, which matters once Close has
  // run.
  if (result == 0) result = aMessage->dmMsg == zvnmTaskCancel ? task->Cancel() : task->Close();
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

void TzvServerCommandHandler::TaskOption(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  const auto taskID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvSessionID sessionID = aMessage->dmSessionID;
  // The lookup is handed over as a callback. The local variable is needed because LookupByID fills
  // a pointer of the concrete class, and a reference to a base-class pointer cannot bind to that.
  // The reader already stands behind the task id, so OptionRequest continues with the next field.
  OptionRequest(aMessage, reader, TaskLine(taskID), [sessionID, taskID](TzvExtendableServerObject*& aObject) {
    TzvAbstractTaskInfo* task = nullptr;
    const TzvResult r = TzvAbstractServerObject::LookupByID(sessionID, taskID, task);
    aObject = task;
    return r;
  });
}

void TzvServerCommandHandler::TaskChannelOpen(TzvDataMessage* aMessage) {
  zvchOpenChannel(aMessage, zvchChannelTarget<TzvAbstractTaskInfo>(aMessage->dmSessionID));
}
