// Handlers of the database block that are not about tables: statement allocation (577) and a whole statement in one
// exchange (578), free space (593), the folder path in two encodings (594, 595), the remote-invocation channel (609),
// the time-out (752) and the options (755-760).
#include <algorithm>
#include <vector>

#include "zvchChannelOpen.h"
#include "zvchCommandHandler.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllSysUtils.h"
#include "zvllTransport.h"
#include "zvllWideString.h"
#include "zvsdDatabase.h"
#include "zvsdStatement.h"

namespace {

// The timeout follows the four-byte database id at offset 0. The statement allocation and the
// timeout request both read it here.
constexpr intptr_t zvchDmTimeoutAt = 4;

// Lets DatabaseStatementExecDirect recognise optional integers by looking at the next value's tag
// without consuming it. This works because a string follows wherever such an integer is absent.
bool zvchDmIsIntegerTag(TzvValueType aType) noexcept {
  return aType == TzvValueType::vaInt8 || aType == TzvValueType::vaInt16 || aType == TzvValueType::vaInt32 ||
         aType == TzvValueType::vaInt64;
}

TzvParamType zvchDmParamTypeOf(int32_t aValue) {
  // Only the low byte counts: 0x102 is taken as 2. The masked value lies between 0 and 255, so an
  // upper bound is the only check needed.
  const int32_t low = aValue & 0xFF;
  if (low > static_cast<int32_t>(TzvParamType::zvptResult)) TzvRequestView::RaiseInvalid();
  return static_cast<TzvParamType>(low);
}

TzvOpenMode zvchDmOpenModeOf(int32_t aValue) {
  // Same low-byte rule as for the parameter type: 0x100 is read as 0.
  const int32_t low = aValue & 0xFF;
  if (low > static_cast<int32_t>(TzvOpenMode::omNone)) TzvRequestView::RaiseInvalid();
  return static_cast<TzvOpenMode>(low);
}

TzvStatementType zvchDmStatementTypeOf(int32_t aValue) {
  // The whole integer is checked here, without masking, so negative values have to be refused
  // explicitly.
  if (aValue < 0 || aValue > static_cast<int32_t>(TzvStatementType::stStoredProcedure)) TzvRequestView::RaiseInvalid();
  return static_cast<TzvStatementType>(aValue);
}

// Bytes left in the reader's message after what it has read.
int64_t zvchDmBytesLeft(TzvDataMessageReader& aReader) {
  // Takes the position of the reader's own stream, so the answer is right only at the moment of
  // the call and shrinks with each read.
  TzvStream& stream = aReader.StreamForReading();
  return stream.Size() - stream.Position();
}

// A 32-bit byte count and the stream's bytes.
void zvchDmAppendStream(TzvMemoryStream& aReply, TzvStream& aStream) {
  // An empty stream still writes its count, so a client can step over it: three bytes of content
  // append 03 00 00 00 and the three bytes, no content appends four zeros.
  const int64_t size = aStream.Size();
  uint8_t count[4];
  zvWriteUInt32LE(count, static_cast<uint32_t>(size));
  aReply.WriteBuffer(count, 4);
  if (size > 0) {
    // The stream was just filled and may stand at its end, so it is rewound for the copy to begin
    // at its first byte.
    aStream.SetPosition(0);
    aReply.CopyFrom(aStream, size);
  }
}

} // namespace

// Allocates a statement on the database and returns its id in four little-endian bytes. They stay
// zero when the lookup or the allocation fails, so the body has the same size either way.
void TzvServerCommandHandler::DatabaseStatementAlloc(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID databaseID = request.BaseID(0);
  const uint32_t timeout = request.Cardinal(zvchDmTimeoutAt);
  const bool logOn = RequestLogOn();
  if (logOn) LogDatabaseRequest(aMessage, databaseID, {zvFormat(u"  Timeout           [%d]", {timeout})});
  uint8_t reply[4] = {0, 0, 0, 0};
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  TzvAbstractStatement* statement = nullptr;
  if (result == 0) result = database->StatementAlloc(statement, timeout);
  if (result == 0 && statement != nullptr) zvWriteUInt32LE(reply, statement->RemoteID());
  if (logOn && LogResult(result) && statement != nullptr) LogLine(StatementLine(statement->RemoteID()));
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

// Runs a whole statement in one exchange: it decodes the text and parameters, has the database
// execute them and returns the output of each phase reached. Decoding is finished before the
// database is looked up, so a malformed request raises without having executed anything.
void TzvServerCommandHandler::DatabaseStatementExecDirect(TzvDataMessage* aMessage) {
  TzvDataMessageReader reader(aMessage);
  const auto databaseID = static_cast<TzvBaseID>(reader.ReadInteger());
  const auto timeout = static_cast<uint32_t>(reader.ReadInteger());
  // A request may leave the statement type out. If the value after the timeout is no integer it is
  // already the query text, and the type stays stQuery.
  TzvStatementType statementType = TzvStatementType::stQuery;
  if (zvchDmIsIntegerTag(reader.NextValue())) statementType = zvchDmStatementTypeOf(reader.ReadInteger());
  const TzvString queryText = reader.ReadWideString();
  const int32_t count = reader.ReadInteger();
  if (count < 0) throw EReadError(zvSReadError);
  // The format controls both directions: from 2 on each parameter carries its type, from 3 on the
  // reply can hold the output of the get-parameters phase. It is looked for only when there are
  // parameters, so a request without them stays at 1.
  int32_t format = 1;
  TzvSqlParamList params;
  if (count > 0) {
    if (zvchDmIsIntegerTag(reader.NextValue())) format = reader.ReadInteger();
    // The list grows only with parameters actually present.
    for (int32_t i = 0; i < count; ++i) {
      TzvSqlParamDesc param;
      param.piParamName = reader.ReadString();
      // Below format 2 no type is present in the message, and reading one would consume the data
      // type instead; such parameters count as input.
      param.piParamType = format >= 2 ? zvchDmParamTypeOf(reader.ReadInteger()) : TzvParamType::zvptInput;
      param.piDataType = static_cast<TzvFieldType>(reader.ReadInteger() & 0xFF);
      const int32_t length = reader.ReadInteger();
      if (length < 0) throw EReadError(zvSReadError);
      // A length of 0 comes without list markers or bytes, so nothing more may be read for it and
      // piData stays empty.
      if (length > 0) {
        reader.ReadListBegin();
        // A length beyond the message is refused before anything is allocated for it.
        if (zvchDmBytesLeft(reader) < length) throw EReadError(zvSReadError);
        param.piData.resize(static_cast<size_t>(length));
        reader.Read(param.piData.data(), length);
        reader.ReadListEnd();
      }
      if (zvchParamValueRefused(param)) throw EReadError(zvSReadError);
      params.push_back(std::move(param));
    }
  }
  // The open mode stands after the last parameter, so it can be read only once all of them have
  // been consumed.
  const TzvOpenMode openMode = zvchDmOpenModeOf(reader.ReadInteger());
  const bool logOn = RequestLogOn();
  // Quoted literals can carry passwords: the text is logged with them masked.
  if (logOn)
    LogDatabaseRequest(aMessage, databaseID, {zvFormat(u"  QueryText         [%s]", {zvchMaskSqlLiterals(queryText)})});
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  // When the database is not found, the reply has no body at all, not even the phase byte that
  // every reply after an execution begins with.
  if (result != 0) {
    if (logOn) LogResult(result);
    TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
    return;
  }
  TzvMemoryStream prepareStream, setParamsStream, execStream;
  std::unique_ptr<TzvMemoryStream> getParamsStream;
  // Below format 3 the pointer stays null, which tells the database call and the reply code below
  // that no parameter output is wanted.
  if (format >= 3) getParamsStream = std::make_unique<TzvMemoryStream>();
  TzvAbstractCursor* cursor = nullptr;
  // Starts at the first phase and is passed to the call, which reports through it how far the
  // execution came.
  TzvStatementExecDirectPhase phase = TzvStatementExecDirectPhase::sedAlloc;
  result = database->StatementExecDirect(timeout, statementType, queryText, &prepareStream, params, &setParamsStream,
                                         cursor, openMode, &execStream, getParamsStream.get(), phase);
  if (logOn) LogResult(result);
  TzvMemoryStream reply;
  // The phase byte leads the body because it tells the client which blocks follow. It is sent for
  // failures too, together with the output of the phases reached.
  const auto phaseByte = static_cast<uint8_t>(phase);
  reply.WriteBuffer(&phaseByte, 1);
  // These comparisons need the phases to be declared in order of execution. If sedSetParams was
  // reached with 10 bytes of prepare output and no set-parameters output, the body has 1 + 14 + 4
  // = 19 bytes.
  if (phase >= TzvStatementExecDirectPhase::sedPrepare) zvchDmAppendStream(reply, prepareStream);
  if (phase >= TzvStatementExecDirectPhase::sedSetParams) zvchDmAppendStream(reply, setParamsStream);
  if (phase >= TzvStatementExecDirectPhase::sedExec) zvchDmAppendStream(reply, execStream);
  // Both conditions matter: the stream does not exist below format 3, whatever phase was reached.
  if (phase >= TzvStatementExecDirectPhase::sedGetParams && getParamsStream != nullptr)
    zvchDmAppendStream(reply, *getParamsStream);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply.Memory(),
                          static_cast<int32_t>(reply.Size()));
}

// Answers with the free space as eight little-endian bytes, which remain zero if the lookup or the
// query fails.
void TzvServerCommandHandler::DatabaseGetFreeSpace(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID databaseID = request.BaseID(0);
  const bool logOn = RequestLogOn();
  if (logOn) LogDatabaseRequest(aMessage, databaseID, {});
  uint8_t reply[8] = {};
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  int64_t freeSpace = 0;
  if (result == 0) result = database->GetFreespace(freeSpace);
  if (result == 0) zvWriteUInt64LE(reply, static_cast<uint64_t>(freeSpace));
  if (logOn && LogResult(result)) LogLine(zvFormat(u"  FreeSpace         [%d]", {freeSpace}));
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

// 594 answers the path in the system code page, 595 in UTF-16; neither with a length or a terminator.
void TzvServerCommandHandler::DatabaseGetPath(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID databaseID = request.BaseID(0);
  const bool logOn = RequestLogOn();
  if (logOn) LogDatabaseRequest(aMessage, databaseID, {});
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  TzvString path;
  if (result == 0) result = database->GetPath(path);
  // Drops whatever a failed call may have left in the path, so that the error reply has an empty
  // body.
  if (result != 0) path.clear();
  if (logOn && LogResult(result)) LogLine(zvFormat(u"  Path              [%s]", {path}));
  std::vector<uint8_t> bytes;
  // The message id alone selects the encoding; lookup, logging and reply are common to both
  // requests.
  if (aMessage->dmMsg == zvnmDatabaseGetPath) {
    const TzvAnsiString ansi = zvWideStringToString(path, 0);
    bytes.assign(ansi.begin(), ansi.end());
  } else {
    // Two bytes per UTF-16 unit, low byte first whatever the host's byte order: the letter A,
    // 0x0041, becomes 41 00.
    bytes.resize(path.size() * 2);
    for (size_t i = 0; i < path.size(); ++i) {
      bytes[i * 2] = static_cast<uint8_t>(path[i] & 0xFF);
      bytes[i * 2 + 1] = static_cast<uint8_t>(path[i] >> 8);
    }
  }
  // An empty path or a failure gives a null pointer with size 0; the client gets the path's length
  // only from the size of the body.
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), bytes.empty() ? nullptr : bytes.data(),
                          static_cast<int32_t>(bytes.size()));
}

// Supplies only the way to find the target, a database of the message's session; zvchOpenChannel
// receives the message itself and does the rest.
void TzvServerCommandHandler::DatabaseChannelOpen(TzvDataMessage* aMessage) {
  zvchOpenChannel(aMessage, zvchChannelTarget<TzvAbstractDatabase>(aMessage->dmSessionID));
}

// Reads the request's two fields and leaves the work to SetTimeoutRequest, which is given a
// function that finds the object. The function captures both ids by value and so does not depend
// on the message.
void TzvServerCommandHandler::DatabaseSetTimeout(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID databaseID = request.BaseID(0);
  const uint32_t timeout = request.Cardinal(zvchDmTimeoutAt);
  const TzvSessionID sessionID = aMessage->dmSessionID;
  SetTimeoutRequest(aMessage, DatabaseLine(sessionID, databaseID), timeout,
                    [sessionID, databaseID](TzvAbstractTimeoutObject*& aObject) {
                      // The lookup needs a pointer of the database type, since a reference to a
                      // base-class pointer cannot bind to it. The result is converted to the base
                      // afterwards, and the returned code tells whether the object may be used.
                      TzvAbstractDatabase* database = nullptr;
                      const TzvResult r = TzvAbstractServerObject::LookupByID(sessionID, databaseID, database);
                      aObject = database;
                      return r;
                    });
}

// Serves the option requests through OptionRequest. The database id must be read first: the same
// reader is passed on, standing at the values that follow the id.
void TzvServerCommandHandler::DatabaseOption(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  const auto databaseID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvSessionID sessionID = aMessage->dmSessionID;
  OptionRequest(aMessage, reader, DatabaseLine(sessionID, databaseID),
                [sessionID, databaseID](TzvExtendableServerObject*& aObject) {
                  // Same pattern as in DatabaseSetTimeout, here converting to the base class that
                  // OptionRequest works with.
                  TzvAbstractDatabase* database = nullptr;
                  const TzvResult r = TzvAbstractServerObject::LookupByID(sessionID, databaseID, database);
                  aObject = database;
                  return r;
                });
}
