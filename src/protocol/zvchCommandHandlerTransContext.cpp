// Handlers of the transaction-context block (2305-2559): the transaction operations in their two forms (the second
// also answers the context's transaction info after the operation), time-out, options, close and the context's
// channel open. Every request names the context first; it resolves as a transaction context of the calling session.
// The two forms of an operation share one handler, which picks the log name and the reply form by the id received.
#include "zvchChannelOpen.h"
#include "zvchCommandHandler.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllTransport.h"
#include "zvsdDatabase.h"

namespace {

// The second forms: 2321-2326.
bool zvchTcIsSecondForm(TzvMsgID aMsgID) noexcept {
  // Relies on the six second forms having consecutive ids: 2320 is outside, 2321 and 2326 are
  // inside, 2327 is outside. A second form numbered elsewhere would be answered without the
  // transaction info.
  return aMsgID >= zvnmTransContextTransactionStart2 && aMsgID <= zvnmTransContextTransactionGetLevel2;
}

const char16_t* zvchTcBool(bool aValue) noexcept {
  return aValue ? u"True" : u"False";
}

} // namespace

TzvString TzvServerCommandHandler::TransContextLine(TzvBaseID aTransContextID) {
  return zvFormat(u"  TransCtx          [%x]", {aTransContextID});
}

// Does not test whether logging is on; the callers do that first. The name comes from the message
// catalogue, so an id without an entry there is logged with an empty name. The session line and
// the caller's lines then go out in one LogLines call.
void TzvServerCommandHandler::LogSharedRequest(TzvDataMessage* aMessage, std::initializer_list<TzvString> aLines) {
  // A handler serving several ids writes the name as an entry of its own.
  LogLine(TzvString(zvstMessageName(aMessage->dmMsg)));
  TzvStringList lines;
  lines.Add(SessionLine(aMessage->dmSessionID));
  for (const TzvString& line : aLines)
    lines.Add(line);
  LogLines(lines);
}

// Common end of the start, commit, rollback and corrupted handlers. aContext has to be null when
// the lookup failed and the resolved context otherwise, even if the operation itself failed,
// because the pointer and not aResult decides whether the info is read. First forms get the error
// code alone.
void TzvServerCommandHandler::TransContextReply(TzvDataMessage* aMessage, TzvAbstractTransContext* aContext,
                                                TzvResult aResult) {
  const bool logOn = RequestLogOn();
  if (logOn) LogResult(aResult);
  TzvReplyWriter writer(aMessage->dmMsg);
  writer.Error = static_cast<uint32_t>(aResult);
  // The second forms carry the info read after the operation whenever the context resolved, so the client sees
  // the state a failure left.
  if (zvchTcIsSecondForm(aMessage->dmMsg) && aContext != nullptr) {
    TzvTransactionInfo info;
    // A failed info read leaves Error as the operation set it and adds nothing to the reply.
    // Unlike the typed level reply, this one has no flag that says whether the info follows.
    if (aContext->TransactionGetInfo(info, true) == 0) {
      tiWrite(info, writer);
      if (logOn) LogTransInfo(TzvString(), info);
    }
  }
  writer.Send();
}

// Packed request: the context id at offset 0, then one byte for each flag at 4 and 5. All fields
// are read before the log entry is written, so the entry shows what was asked even when the
// context does not resolve.
void TzvServerCommandHandler::TransContextStart(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID contextID = request.BaseID(0);
  const bool failSafe = request.Boolean(4);
  const bool snapshot = request.Boolean(5);
  if (RequestLogOn())
    LogSharedRequest(aMessage, {TransContextLine(contextID), zvFormat(u"  FailSafe          [%s]", {zvchTcBool(failSafe)}),
                                zvFormat(u"  Snapshot          [%s]", {zvchTcBool(snapshot)})});
  TzvAbstractTransContext* context = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, contextID, context);
  if (result == 0) result = context->TransactionStart(failSafe, snapshot);
  TransContextReply(aMessage, context, result);
}

void TzvServerCommandHandler::TransContextStartWith(TzvDataMessage* aMessage) {
  // The reader's constructor has already consumed the context id, so the next read is the first
  // flag. The reads must keep this order: two flags, the count, then that many cursor ids.
  TzvTransContextReader reader(aMessage);
  const auto contextID = static_cast<TzvBaseID>(reader.TransContextID);
  const bool failSafe = reader.ReadBoolean();
  const bool snapshot = reader.ReadBoolean();
  const int32_t count = reader.ReadInteger();
  // Without this test a negative count would skip the loop and pass for an empty list, and the
  // transaction would start with no cursors. A count of 0 is accepted and does exactly that.
  if (count < 0) TzvRequestView::RaiseInvalid();
  // The list grows only with IDs actually present.
  std::vector<TzvBaseID> cursorIDs;
  for (int32_t i = 0; i < count; ++i)
    cursorIDs.push_back(static_cast<TzvBaseID>(reader.ReadInteger()));
  if (RequestLogOn()) {
    LogSharedRequest(aMessage, {TransContextLine(contextID), zvFormat(u"  FailSafe          [%s]", {zvchTcBool(failSafe)}),
                                zvFormat(u"  Snapshot          [%s]", {zvchTcBool(snapshot)})});
    LogCursorIDs(TzvString(), aMessage->dmSessionID, cursorIDs);
  }
  TzvAbstractTransContext* context = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, contextID, context);
  // Each cursor resolves in request order; the first failure ends the request and no transaction starts.
  std::vector<TzvAbstractCursor*> cursors;
  cursors.reserve(cursorIDs.size());
  // With three ids of which the second fails, cursors holds one entry, result is the second id's
  // error and the third is not looked up. If the context itself did not resolve, the loop does not
  // begin.
  for (size_t i = 0; result == 0 && i < cursorIDs.size(); ++i) {
    TzvAbstractCursor* cursor = nullptr;
    result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorIDs[i], cursor);
    if (result == 0) cursors.push_back(cursor);
  }
  if (result == 0) result = context->TransactionStartWith(failSafe, snapshot, cursors);
  // context is still set when only a cursor failed, so the second form reports the context's
  // transaction info in that case too.
  TransContextReply(aMessage, context, result);
}

void TzvServerCommandHandler::TransContextOperation(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID contextID = request.BaseID(0);
  if (RequestLogOn()) LogSharedRequest(aMessage, {TransContextLine(contextID)});
  TzvAbstractTransContext* context = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, contextID, context);
  if (result == 0) {
    switch (aMessage->dmMsg) {
    case zvnmTransContextTransactionCommit:
    case zvnmTransContextTransactionCommit2:
      result = context->TransactionCommit();
      break;
    case zvnmTransContextTransactionRollback:
    case zvnmTransContextTransactionRollback2:
      result = context->TransactionRollback();
      break;
    // Takes both corrupted forms, but also any other id that reaches this handler. A new operation
    // routed here needs its own case, or it would mark the transaction as corrupted.
    default:
      result = context->TransactionCorrupted();
      break;
    }
  }
  TransContextReply(aMessage, context, result);
}

// Does not end in TransContextReply, because the level has to be placed before the info and the
// first form answers with a packed block instead of typed fields.
void TzvServerCommandHandler::TransContextGetLevel(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID contextID = request.BaseID(0);
  const bool logOn = RequestLogOn();
  if (logOn) LogSharedRequest(aMessage, {TransContextLine(contextID)});
  TzvAbstractTransContext* context = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, contextID, context);
  int32_t level = 0;
  if (result == 0) result = context->TransactionGetLevel(level);
  // LogResult is called only when logging is on, and its return value decides whether the level is
  // logged as well.
  if (logOn && LogResult(result)) LogLine(zvFormat(u"  TransLvl          [%d]", {level}));
  if (aMessage->dmMsg == zvnmTransContextTransactionGetLevel) {
    // Packed: 4 bytes, zeros on failure.
    uint8_t reply[4] = {0, 0, 0, 0};
    // The cast keeps the bit pattern, so a level of -1 would travel as four FF bytes.
    if (result == 0) zvWriteUInt32LE(reply, static_cast<uint32_t>(level));
    TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
    return;
  }
  // Typed: the level only on success, then whether the info follows, then the info.
  TzvReplyWriter writer(aMessage->dmMsg);
  writer.Error = static_cast<uint32_t>(result);
  if (result == 0) writer.WriteInteger(level);
  TzvTransactionInfo info;
  // The null test must come first, since context stays null when nothing was resolved. The info
  // does not depend on result: if reading the level failed on a resolved context, the reply has no
  // level but may still carry the flag and the info. A client therefore needs Error to know
  // whether an integer precedes the flag.
  const bool haveInfo = context != nullptr && context->TransactionGetInfo(info, true) == 0;
  writer.WriteBoolean(haveInfo);
  if (haveInfo) {
    tiWrite(info, writer);
    if (logOn) LogTransInfo(TzvString(), info);
  }
  writer.Send();
}

void TzvServerCommandHandler::TransContextSetTimeout(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID contextID = request.BaseID(0);
  const uint32_t timeout = request.Cardinal(4);
  const TzvSessionID sessionID = aMessage->dmSessionID;
  // SetTimeoutRequest works on the time-out base class, so the callback resolves the context by
  // its own type and then hands it over as the base pointer. The ids are captured by value and the
  // callback does not depend on the request view.
  SetTimeoutRequest(aMessage, TransContextLine(contextID), timeout,
                    [sessionID, contextID](TzvAbstractTimeoutObject*& aObject) {
                      TzvAbstractTransContext* context = nullptr;
                      const TzvResult r = TzvAbstractServerObject::LookupByID(sessionID, contextID, context);
                      aObject = context;
                      return r;
                    });
}

void TzvServerCommandHandler::TransContextOption(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  const auto contextID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvSessionID sessionID = aMessage->dmSessionID;
  // The id line is built on each call, whether or not logging is on, because it is an argument
  // here. The reader is passed on behind the context id, so that OptionRequest finds the option
  // fields next.
  OptionRequest(aMessage, reader, TransContextLine(contextID),
                [sessionID, contextID](TzvExtendableServerObject*& aObject) {
                  TzvAbstractTransContext* context = nullptr;
                  const TzvResult r = TzvAbstractServerObject::LookupByID(sessionID, contextID, context);
                  aObject = context;
                  return r;
                });
}

void TzvServerCommandHandler::TransContextClose(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID contextID = request.BaseID(0);
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {TransContextLine(contextID)});
  TzvAbstractTransContext* context = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, contextID, context);
  // Close has a single id and no second form, so the plain request log and an empty reply suffice.
  // The context is not touched after this call; only the result code is used.
  if (result == 0) result = context->Close();
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

void TzvServerCommandHandler::TransContextChannelOpen(TzvDataMessage* aMessage) {
  zvchOpenChannel(aMessage, zvchChannelTarget<TzvAbstractTransContext>(aMessage->dmSessionID));
}
