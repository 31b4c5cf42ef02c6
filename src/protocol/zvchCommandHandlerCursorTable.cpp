// Handlers that work on the cursor's table as a whole or on the cursor object: table locks (945-947), the table's
// named streams (929-935), a second cursor (961), record counts direct and as tasks (977-980), change tracking
// (1002, 1003), the cursor's time-out and options (1008, 1011-1016) and the remote-invocation channel (993).
#include "zvchCommandHandler.h"

#include <algorithm>
#include <vector>

#include "zvchChannelOpen.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllStringList.h"
#include "zvllTransport.h"
#include "zvsdStatement.h"

namespace {

// Offsets into the body of the fixed-layout requests. The cursor ID sits at 0 and takes four
// bytes, so the first field after it starts at 4. Several constants share that value because they
// belong to different messages, not to one layout.
constexpr intptr_t zvchCtLockTypeAt = 4;
constexpr intptr_t zvchCtAllLocksAt = 5;
constexpr intptr_t zvchCtNameAt = 4;
constexpr intptr_t zvchCtOpenModeAt = 4;
constexpr intptr_t zvchCtOptionAt = 4;
constexpr intptr_t zvchCtTimeoutAt = 4;
// The estimate flag of a record count option.
constexpr uint8_t zvchCtEstimateBit = 0x80;
// The copy step of a named stream's content.
constexpr int32_t zvchCtStreamStep = 65536;

const char16_t* zvchCtBool(bool aValue) noexcept {
  return aValue ? u"True" : u"False";
}

// Gives text for the log lines. The switch has no default, so a value without a case falls through
// to the question mark instead of failing.
const char16_t* zvchCtLockTypeName(TzvLockType aLockType) noexcept {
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

const char16_t* zvchCtLockPresentName(TzvLockPresent aValue) noexcept {
  switch (aValue) {
  case TzvLockPresent::lpNotAtAll:
    return u"lpNotAtAll";
  case TzvLockPresent::lpYesByUs:
    return u"lpYesByUs";
  case TzvLockPresent::lpYesByAnother:
    return u"lpYesByAnother";
  }
  return u"?";
}

const char16_t* zvchCtOpenModeName(TzvOpenMode aValue) noexcept {
  switch (aValue) {
  case TzvOpenMode::omReadOnly:
    return u"omReadOnly";
  case TzvOpenMode::omWriteOnly:
    return u"omWriteOnly";
  case TzvOpenMode::omReadWrite:
    return u"omReadWrite";
  case TzvOpenMode::omNone:
    return u"omNone";
  }
  return u"?";
}

// The table is indexed by the numeric option value, so its order has to follow
// TzvRecordCountOption. The bound 5 is the table's length and must change with it; a larger value
// yields the question mark rather than a read past the end.
const char16_t* zvchCtCountOptionName(uint8_t aValue) noexcept {
  static const char16_t* const names[] = {u"rcoTotalRecordCount", u"rcoTotalKeyCount", u"rcoRangedKeyCount",
                                          u"rcoServerFilteredKeyCount", u"rcoClientFilteredKeyCount"};
  return aValue < 5 ? names[aValue] : u"?";
}

// Checks the raw byte before the cast, so the handler goes on with a known lock type. The test is
// an upper bound, which relies on zvltWriteLock being the highest value.
TzvLockType zvchCtLockTypeOf(uint8_t aValue) {
  if (aValue > static_cast<uint8_t>(TzvLockType::zvltWriteLock)) TzvRequestView::RaiseInvalid();
  return static_cast<TzvLockType>(aValue);
}

// Expects the estimate flag to have been stripped already: 0x82 is above the last option and is
// rejected, while 2 passes.
TzvRecordCountOption zvchCtCountOptionOf(uint8_t aValue) {
  if (aValue > static_cast<uint8_t>(TzvRecordCountOption::rcoClientFilteredKeyCount)) TzvRequestView::RaiseInvalid();
  return static_cast<TzvRecordCountOption>(aValue);
}

// The session ID goes in with the cursor ID because the text for a cursor is looked up per
// session.
TzvString zvchCtCursorLine(TzvServerCommandHandler& aHandler, TzvDataMessage* aMessage, TzvBaseID aCursorID) {
  return zvFormat(u"  CursorID          [%s]", {aHandler.CursorIDText(aMessage->dmSessionID, aCursorID)});
}

} // namespace

// ---- table locks ---------------------------------------------------------------------------------------------------

void TzvServerCommandHandler::CursorTableLock(TzvDataMessage* aMessage) {
  // One handler serves three messages. The low 16 bits pick the operation, while the replies carry
  // the whole dmMsg value back.
  const TzvMsgID id = aMessage->dmMsg & 0xFFFF;
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const TzvLockType lockType = zvchCtLockTypeOf(request.Byte(zvchCtLockTypeAt));
  // The byte at 5 is read for a release alone. The short-circuit keeps the other two messages from
  // needing a body longer than five bytes.
  const bool allLocks = id == zvnmCursorTableLockRelease && request.Boolean(zvchCtAllLocksAt);
  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvchCtCursorLine(*this, aMessage, cursorID),
                          zvFormat(u"  LockType          [%s]", {zvchCtLockTypeName(lockType)})});
    if (id == zvnmCursorTableLockRelease) LogLine(zvFormat(u"  AllLocks          [%s]", {zvchCtBool(allLocks)}));
  }
  TzvAbstractCursor* cursor = nullptr;
  // The cursor is looked up within the sender's session. A failed lookup leaves its code in
  // result, which skips the engine call and travels to the client through the same reply path.
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  // The query's byte is zero-filled before the call.
  uint8_t reply[1] = {0};
  TzvLockPresent present = TzvLockPresent::lpNotAtAll;
  if (result == 0) {
    if (id == zvnmCursorTableIsLocked)
      result = cursor->TableIsLocked(lockType, present);
    else if (id == zvnmCursorTableLockAcquire)
      result = cursor->TableLockAcquire(lockType);
    else
      result = cursor->TableLockRelease(lockType, allLocks);
  }
  // LogResult has to stand before the message test: this way the result is logged for all three
  // messages, and the extra line follows for the query.
  if (logOn && LogResult(result) && id == zvnmCursorTableIsLocked)
    LogLine(zvFormat(u"  LockPrsnt         [%s]", {zvchCtLockPresentName(present)}));
  // Acquire and release answer with the result code and no body. The query goes on to send its one
  // byte, also after a failure, so its reply length is fixed.
  if (id != zvnmCursorTableIsLocked) {
    TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
    return;
  }
  if (result == 0) reply[0] = static_cast<uint8_t>(present);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

// ---- named streams -------------------------------------------------------------------------------------------------

void TzvServerCommandHandler::CursorTableStreamGetList(TzvDataMessage* aMessage) {
  // Two message forms share the engine call and differ in the reply: the typed one goes through a
  // writer, the older one sends plain text.
  const bool typed = (aMessage->dmMsg & 0xFFFF) == zvnmCursorTableStreamGetList3;
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {zvchCtCursorLine(*this, aMessage, cursorID)});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  TzvStringList names;
  if (result == 0) result = cursor->TableStreamGetList(names);
  if (logOn) LogResult(result);
  if (typed) {
    TzvReplyWriter writer(aMessage->dmMsg);
    writer.Error = static_cast<uint32_t>(result);
    // After a failure the typed reply carries the error code and no list.
    if (result == 0) writer.WriteStrings(names);
    writer.Send();
    return;
  }
  // 8-bit text in the system code page, every name followed by a line break; nothing after a failure.
  TzvAnsiString text;
  // Two names A and B become "A\r\nB\r\n", six bytes. The last name gets its line break too, so
  // the client can treat the break as a terminator rather than a separator.
  if (result == 0)
    for (int32_t i = 0; i < names.Count(); ++i) {
      text += zvStringToWin1252(names.Strings(i));
      text += "\r\n";
    }
  // The reply takes a signed 32-bit length, so the check must come before the cast below, which
  // would otherwise give a wrong or negative length.
  if (text.size() > INT32_MAX) throw ERangeError(u"The stream list is too large for a reply");
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), text.empty() ? nullptr : text.data(),
                          static_cast<int32_t>(text.size()));
}

void TzvServerCommandHandler::CursorTableStreamRead(TzvDataMessage* aMessage) {
  // The two message forms differ in how the request is laid out. Both branches fill the same
  // cursorID and name, and everything after them is common.
  const bool typed = (aMessage->dmMsg & 0xFFFF) == zvnmCursorTableStreamRead3;
  TzvBaseID cursorID = 0;
  TzvString name;
  if (typed) {
    TzvRequestReader reader(aMessage);
    // The reader moves forward with each call, so the ID must be taken before the name. The older
    // form below uses fixed offsets instead.
    cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
    name = reader.ReadString();
  } else {
    const TzvRequestView request(aMessage);
    cursorID = request.BaseID(0);
    name = request.ShortString(zvchCtNameAt);
  }
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvchCtCursorLine(*this, aMessage, cursorID), zvFormat(u"  Name              [%s]", {name})});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  // The content is collected in memory first, because the reply needs one contiguous block and its
  // length up front.
  TzvMemoryStream stream;
  if (result == 0) result = cursor->TableStreamRead(name, &stream);
  if (logOn) LogResult(result);
  // Must precede the narrowing cast on the next line, which could not hold a larger size.
  if (stream.Size() > INT32_MAX) throw ERangeError(u"The table stream is too large for a reply");
  const auto size = static_cast<int32_t>(stream.Size());
  // An empty stream goes out as a null pointer with length 0, so Memory is not asked for a block
  // that may not exist.
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), size > 0 ? stream.Memory() : nullptr, size);
}

void TzvServerCommandHandler::CursorTableStreamWrite(TzvDataMessage* aMessage) {
  // A plain value reader: the cursor ID is its first Integer, the content raw bytes right after the length.
  TzvRequestReader reader(aMessage);
  const auto cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvString name = reader.ReadString();
  const int32_t length = reader.ReadInteger();
  // Checked before length is used as a size: cast to size_t below, a negative value would become a
  // huge allocation.
  if (length < 0) throw ERangeError(u"The stream length must not be negative");
  // Exactly that many bytes are copied; a shorter body fails here, before the engine is called.
  TzvMemoryStream stream;
  // The raw stream continues where the reader stopped, so it may be taken up only after the ID,
  // name and length have been read in that order.
  TzvStream& raw = reader.StreamForReading();
  // The buffer is at most one step large, so a big length in the request does not by itself
  // reserve that much memory; the collected stream grows with bytes that really arrived. A length
  // of 0 gives an empty buffer, and the loop does not run.
  std::vector<uint8_t> step(static_cast<size_t>(std::min(length, zvchCtStreamStep)));
  // A length of 150000 is copied as 65536, 65536 and 18928 bytes.
  for (int32_t left = length; left > 0;) {
    const int32_t n = std::min(left, zvchCtStreamStep);
    raw.ReadBuffer(step.data(), n);
    stream.WriteBuffer(step.data(), n);
    left -= n;
  }
  // Writing left the position at the end. Without the rewind, a cursor reading from the current
  // position would find no content.
  stream.SetPosition(0);
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvchCtCursorLine(*this, aMessage, cursorID), zvFormat(u"  Name              [%s]", {name})});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result == 0) result = cursor->TableStreamWrite(name, &stream);
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

void TzvServerCommandHandler::CursorTableStreamDelete(TzvDataMessage* aMessage) {
  // Accepts the same two request layouts as CursorTableStreamRead. Both forms get the same reply,
  // the result code without a body.
  const bool typed = (aMessage->dmMsg & 0xFFFF) == zvnmCursorTableStreamDelete3;
  TzvBaseID cursorID = 0;
  TzvString name;
  if (typed) {
    TzvRequestReader reader(aMessage);
    cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
    name = reader.ReadString();
  } else {
    const TzvRequestView request(aMessage);
    cursorID = request.BaseID(0);
    name = request.ShortString(zvchCtNameAt);
  }
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvchCtCursorLine(*this, aMessage, cursorID), zvFormat(u"  Name              [%s]", {name})});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result == 0) result = cursor->TableStreamDelete(name);
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

// ---- duplicate -----------------------------------------------------------------------------------------------------

void TzvServerCommandHandler::CursorDuplicate(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const uint8_t modeValue = request.Byte(zvchCtOpenModeAt);
  // The byte is checked against omNone, the highest mode accepted, before it is cast to the enum.
  if (modeValue > static_cast<uint8_t>(TzvOpenMode::omNone)) TzvRequestView::RaiseInvalid();
  const auto openMode = static_cast<TzvOpenMode>(modeValue);
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvchCtCursorLine(*this, aMessage, cursorID),
                          zvFormat(u"  OpenMode          [%s]", {zvchCtOpenModeName(openMode)})});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  TzvAbstractCursor* newCursor = nullptr;
  int32_t indexID = 0;
  if (result == 0) result = cursor->Duplicate(openMode, newCursor);
  // The index ID belongs to the same reply as the new cursor, so it is fetched here and its
  // failure becomes the result of the whole request.
  if (result == 0 && newCursor != nullptr) {
    result = newCursor->GetIndexID(indexID);
    // The client never learns the ID of a cursor whose index could not be told: it goes again at once.
    if (result != 0) {
      newCursor->Free();
      newCursor = nullptr;
    }
  }
  // A success without a cursor is turned into an error. From here on a zero result guarantees that
  // newCursor is set, which the code below depends on when it dereferences it.
  if (result == 0 && newCursor == nullptr) result = zvrcInvalidHandle;
  // The new cursor's ID goes into bytes 0 to 3 and the index ID into bytes 4 to 7. After a failure
  // all eight bytes are still sent, as zeros.
  uint8_t reply[8] = {};
  if (result == 0) {
    zvWriteUInt32LE(reply, newCursor->RemoteID());
    zvWriteUInt32LE(reply + 4, static_cast<uint32_t>(indexID));
  }
  // The line inside dereferences newCursor, so this relies on LogResult returning true for a zero
  // result alone.
  if (logOn && LogResult(result)) {
    LogLine(zvFormat(u"  NewCurID          [%x]", {newCursor->RemoteID()}));
    LogLine(zvFormat(u"  IndexID           [%d]", {indexID}));
  }
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

// ---- record counts -------------------------------------------------------------------------------------------------

void TzvServerCommandHandler::CursorGetRecordCount(TzvDataMessage* aMessage) {
  const TzvMsgID id = aMessage->dmMsg & 0xFFFF;
  // Four messages meet here, told apart by two independent flags: whether the request carries an
  // option byte, and whether the answer is a count or a task.
  const bool withOption = id == zvnmCursorGetRecordCountEx || id == zvnmCursorGetRecordCountExAsync;
  const bool async = id == zvnmCursorGetRecordCountAsync || id == zvnmCursorGetRecordCountExAsync;
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  // The forms without an option do not read the byte at 4, so their body may end after the cursor
  // ID. The 0 put in its place passes the option check and is not handed to the cursor.
  uint8_t optionByte = withOption ? request.Byte(zvchCtOptionAt) : 0;
  // Bit 7 of the synchronous form asks for an estimate; the option is the rest.
  const bool estimate = id == zvnmCursorGetRecordCountEx && (optionByte & zvchCtEstimateBit) != 0;
  // With 0x82 in the synchronous form, estimate is true and the option becomes 2,
  // rcoRangedKeyCount. The asynchronous form keeps the bit, so the same byte is rejected by the
  // check on the next line.
  if (id == zvnmCursorGetRecordCountEx) optionByte &= static_cast<uint8_t>(~zvchCtEstimateBit);
  const TzvRecordCountOption option = zvchCtCountOptionOf(optionByte);
  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvchCtCursorLine(*this, aMessage, cursorID)});
    if (withOption) LogLine(zvFormat(u"  Option            [%s]", {zvchCtCountOptionName(optionByte)}));
    if (id == zvnmCursorGetRecordCountEx) LogLine(zvFormat(u"  Estimate          [%s]", {zvchCtBool(estimate)}));
  }
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  // Holds either the record count or the ID of the started task; the client knows which from the
  // message it sent.
  uint32_t answer = 0;
  if (result == 0) {
    if (async) {
      TzvAbstractTaskInfo* task = nullptr;
      result = withOption ? cursor->GetRecordCountExAsync(option, task) : cursor->GetRecordCountAsync(task);
      // The client gets the task's remote ID at once and no count. If the call succeeds without
      // handing out a task, the answer stays 0.
      if (result == 0 && task != nullptr) answer = task->RemoteID();
      if (logOn && LogResult(result)) LogLine(zvFormat(u"  TaskID            [%x]", {answer}));
    } else {
      result = withOption ? cursor->GetRecordCountEx(option, answer, estimate) : cursor->GetRecordCount(answer, false);
      if (logOn && LogResult(result)) LogLine(zvFormat(u"  RecCount          [%d]", {answer}));
    }
  } else if (logOn) {
    // Each branch above logs its own result together with its answer, so this covers the failed
    // lookup and keeps the result logged once per request.
    LogResult(result);
  }
  uint8_t reply[4] = {};
  // After a failure the four bytes are sent as zeros, so the reply length does not depend on the
  // result.
  if (result == 0) zvWriteUInt32LE(reply, answer);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

// ---- change tracking -----------------------------------------------------------------------------------------------

void TzvServerCommandHandler::CursorContainsLSNRefNr(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  const auto cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
  // This value and the next are passed to the cursor by reference and may come back changed, so
  // they are not const.
  TzvLSN lsn = reader.ReadInt64();
  TzvRefNr refNr = reader.ReadInt64();
  // Must be worked out before the call, since the cursor may overwrite the zeros that mark an open
  // value. With LSN 500 and reference 0 both values are returned; with 500 and 7 the reply holds
  // the result code alone.
  const bool askedForValues = lsn == 0 || refNr == 0;
  const bool logOn = RequestLogOn();
  if (logOn) {
    LogRequest(aMessage, {zvchCtCursorLine(*this, aMessage, cursorID), zvFormat(u"  LSN               [%d]", {lsn})});
    LogRefNr(u"  ", refNr);
  }
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  if (result == 0) result = cursor->ContainsLSNRefNr(lsn, refNr);
  // The same two values are logged a second time because they now show what the call left in them.
  if (logOn && LogResult(result)) {
    LogLine(zvFormat(u"  LSN               [%d]", {lsn}));
    LogRefNr(u"  ", refNr);
  }
  TzvReplyWriter& writer = reader.Reply();
  writer.Error = static_cast<uint32_t>(result);
  // The values the cursor filled in go back when the client left one of them open.
  if (result == 0 && askedForValues) {
    writer.WriteInteger(static_cast<int64_t>(lsn));
    writer.WriteInteger(static_cast<int64_t>(refNr));
  }
  writer.Send();
}

void TzvServerCommandHandler::CursorGetDeletedRecord(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  const auto cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvLSN fromLSN = reader.ReadInt64();
  const int32_t maxCount = reader.ReadInteger();
  const bool hasCurLSN = reader.ReadBoolean();
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvchCtCursorLine(*this, aMessage, cursorID),
                          zvFormat(u"  FromLSN           [%d]", {fromLSN}),
                          zvFormat(u"  MaxCount          [%d]", {maxCount}),
                          zvFormat(u"  HasCurLSN         [%s]", {zvchCtBool(hasCurLSN)})});
  TzvAbstractCursor* cursor = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
  TzvRecordCacheInfos infos;
  TzvLSN currentLSN = 0;
  // A null pointer tells the cursor that the current LSN is not wanted.
  if (result == 0) result = cursor->GetDeletedRecords(fromLSN, infos, maxCount, hasCurLSN ? &currentLSN : nullptr);
  // Drops whatever the cursor may have added before it failed, so the log and the reply below see
  // a count of 0 and no list.
  if (result != 0) infos.clear();
  if (logOn && LogResult(result)) {
    LogCacheInfoArray(u"  ", static_cast<int32_t>(infos.size()), infos.data(), nullptr);
    if (hasCurLSN) LogLine(zvFormat(u"  CurrentLSN        [%d]", {currentLSN}));
  }
  TzvReplyWriter& writer = reader.Reply();
  writer.Error = static_cast<uint32_t>(result);
  // The count is written after a failure too. The body is then the count, the list if the count is
  // above 0, and the current LSN if it was requested.
  writer.WriteInteger(static_cast<int32_t>(infos.size()));
  if (!infos.empty()) {
    // Entries are packed as two little-endian 64-bit values, the reference first: the third entry
    // starts at byte 32 and its LSN at 40. The buffer is sized by zvRecordCacheInfoSize, so that
    // constant must agree with the 16 used in the loop.
    TzvBytes raw(infos.size() * zvRecordCacheInfoSize);
    for (size_t i = 0; i < infos.size(); ++i) {
      zvWriteInt64LE(raw.data() + 16 * i, infos[i].rciRefNr);
      zvWriteInt64LE(raw.data() + 16 * i + 8, infos[i].rciModifyLSN);
    }
    writer.WriteListBegin();
    writer.WriteBinary(raw.data(), static_cast<int32_t>(raw.size()));
    writer.WriteListEnd();
  }
  // Depends on the request flag and not on the result, so a client that asked for the value finds
  // it in the reply even after an error.
  if (hasCurLSN) writer.WriteInteger(static_cast<int64_t>(currentLSN));
  writer.Send();
}

// ---- time-out, options, channel ------------------------------------------------------------------------------------

void TzvServerCommandHandler::CursorSetTimeout(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID cursorID = request.BaseID(0);
  const uint32_t timeout = request.Cardinal(zvchCtTimeoutAt);
  // Copied out so that the callback captures plain values and does not hold on to the message.
  const TzvSessionID sessionID = aMessage->dmSessionID;
  // The shared helper handles the request; this handler supplies the parsed values, the log line
  // and a callback that finds the object.
  SetTimeoutRequest(aMessage, zvchCtCursorLine(*this, aMessage, cursorID), timeout,
                    [sessionID, cursorID](TzvAbstractTimeoutObject*& aObject) {
                      // A local of the cursor type is needed because the lookup fills a reference
                      // to that exact pointer type, while the helper expects its base class. The
                      // assignment below does the conversion.
                      TzvAbstractCursor* cursor = nullptr;
                      const TzvResult r = TzvAbstractServerObject::LookupByID(sessionID, cursorID, cursor);
                      aObject = cursor;
                      return r;
                    });
}

void TzvServerCommandHandler::CursorOption(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  // The ID has to be taken before the reader is handed to OptionRequest, which continues with the
  // fields after it.
  const auto cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvSessionID sessionID = aMessage->dmSessionID;
  OptionRequest(aMessage, reader, zvchCtCursorLine(*this, aMessage, cursorID),
                [sessionID, cursorID](TzvExtendableServerObject*& aObject) {
                  // As in CursorSetTimeout, the typed lookup goes through a local and is then
                  // converted to the base pointer the helper works with.
                  TzvAbstractCursor* cursor = nullptr;
                  const TzvResult r = TzvAbstractServerObject::LookupByID(sessionID, cursorID, cursor);
                  aObject = cursor;
                  return r;
                });
}

void TzvServerCommandHandler::CursorChannelOpen(TzvDataMessage* aMessage) {
  // Nothing is read from the body here. The template argument restricts the target to cursors, and
  // the session ID limits the lookup to the sender's session.
  zvchOpenChannel(aMessage, zvchChannelTarget<TzvAbstractCursor>(aMessage->dmSessionID));
}
