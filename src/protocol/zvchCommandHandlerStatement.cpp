// Handlers of the statement block (1025-1279): prepare, execute, parameters, time-out, options, close and the
// statement's channel open. Every request names the statement first; it resolves as a statement of the calling
// session. The statement's own reply streams (prepare, execute, parameters) go back unchanged.
#include <memory>

#include "zvchChannelOpen.h"
#include "zvchCommandHandler.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllTransport.h"
#include "zvsdNativeVariantConverter.h"
#include "zvsdStatement.h"

namespace {

const char16_t* zvchStmtOpenModeName(TzvOpenMode aMode) noexcept {
  switch (aMode) {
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

bool zvchStmtIsIntegerTag(TzvValueType aTag) noexcept {
  return aTag == TzvValueType::vaInt8 || aTag == TzvValueType::vaInt16 || aTag == TzvValueType::vaInt32 ||
         aTag == TzvValueType::vaInt64;
}

// Parameter and data types read from a request: a value the enumeration does not have is a malformed request.
TzvParamType zvchStmtParamTypeOf(int32_t aValue) {
  if (aValue < 0 || aValue > static_cast<int32_t>(TzvParamType::zvptResult)) TzvRequestView::RaiseInvalid();
  return static_cast<TzvParamType>(aValue);
}

TzvFieldType zvchStmtDataTypeOf(int32_t aValue) {
  if (aValue < 0 || aValue > 255) TzvRequestView::RaiseInvalid();
  return static_cast<TzvFieldType>(aValue);
}

bool zvchStmtIsOutput(TzvParamType aType) noexcept {
  return aType == TzvParamType::zvptOutput || aType == TzvParamType::zvptInputOutput ||
         aType == TzvParamType::zvptResult;
}

// The count and parameters of 1027 after the statement ID (algorithm 1), into aParams; a malformed request, or an
// input value its data type cannot take, raises the invalid request (9986). Entries aParams holds already (a kept
// list's) are written over field by field, so that their room is used again; aParams ends with exactly the
// parameters read. A set that fails leaves it undefined.
void zvchStmtReadParams(TzvDataMessageReader& aReader, TzvSqlParamList& aParams) {
  const int32_t count = aReader.ReadInteger();
  if (count < 0) TzvRequestView::RaiseInvalid();
  size_t read = 0;
  if (count > 0) {
    int32_t format = 1;
    if (zvchStmtIsIntegerTag(aReader.NextValue())) format = aReader.ReadInteger();
    // The list grows only with parameters actually present.
    for (int32_t i = 0; i < count; ++i) {
      TzvSqlParamDesc& param = read < aParams.size() ? aParams[read] : aParams.emplace_back();
      param.piParamName = aReader.ReadString();
      param.piParamType = format >= 2 ? zvchStmtParamTypeOf(aReader.ReadInteger()) : TzvParamType::zvptInput;
      param.piDataType = zvchStmtDataTypeOf(aReader.ReadInteger());
      const int32_t length = aReader.ReadInteger();
      if (length < 0) TzvRequestView::RaiseInvalid();
      param.piData.clear();
      if (length > 0) {
        aReader.ReadListBegin();
        // A length beyond the message is refused before anything is allocated for it.
        TzvStream& rest = aReader.StreamForReading();
        if (rest.Size() - rest.Position() < length) TzvRequestView::RaiseInvalid();
        param.piData.resize(static_cast<size_t>(length));
        aReader.Read(param.piData.data(), length);
        aReader.ReadListEnd();
      }
      if (zvchParamValueRefused(param)) TzvRequestView::RaiseInvalid();
      ++read;
    }
  }
  aParams.resize(read);
}

// A set's parameter list, kept per thread between sets so that the list's room and each value's bytes are not made
// and freed every time (two allocations a prepared execution). Out of the thread's slot while a request reads into it
// (a request served inside another one gets a list of its own); one whose values hold more than
// zvchStmtKeptParamsLimit bytes is freed.
thread_local std::unique_ptr<TzvSqlParamList> tzvchStmtKeptParams;
constexpr size_t zvchStmtKeptParamsLimit = 0x10000;

class TzvchStmtParamsTaken {
public:
  TzvchStmtParamsTaken()
      : fParams(tzvchStmtKeptParams != nullptr ? std::move(tzvchStmtKeptParams) : std::make_unique<TzvSqlParamList>()) {}
  ~TzvchStmtParamsTaken() {
    if (tzvchStmtKeptParams != nullptr) return;
    size_t held = 0;
    for (const TzvSqlParamDesc& param : *fParams)
      held += param.piData.capacity() + param.piParamName.capacity() * sizeof(char16_t);
    if (held <= zvchStmtKeptParamsLimit) tzvchStmtKeptParams = std::move(fParams);
  }
  TzvchStmtParamsTaken(const TzvchStmtParamsTaken&) = delete;
  TzvchStmtParamsTaken& operator=(const TzvchStmtParamsTaken&) = delete;
  TzvSqlParamList& List() noexcept { return *fParams; }

private:
  std::unique_ptr<TzvSqlParamList> fParams;
};

// An execution's reply stream, kept per thread between executions so that its memory is not made and freed every
// time. It is out of the thread's slot while a request writes it (a request served inside another one gets a stream
// of its own) and goes back empty next time; one that grew beyond zvchStmtKeptStreamLimit is freed.
thread_local std::unique_ptr<TzvMemoryStream> tzvchStmtKeptStream;
constexpr int64_t zvchStmtKeptStreamLimit = 0x10000;

class TzvchStmtReplyStreamTaken {
public:
  TzvchStmtReplyStreamTaken()
      : fStream(tzvchStmtKeptStream != nullptr ? std::move(tzvchStmtKeptStream) : std::make_unique<TzvMemoryStream>()) {
    fStream->SetSize(0);
    fStream->SetPosition(0);
  }
  ~TzvchStmtReplyStreamTaken() {
    if (tzvchStmtKeptStream == nullptr && fStream->Capacity() <= zvchStmtKeptStreamLimit)
      tzvchStmtKeptStream = std::move(fStream);
  }
  TzvchStmtReplyStreamTaken(const TzvchStmtReplyStreamTaken&) = delete;
  TzvchStmtReplyStreamTaken& operator=(const TzvchStmtReplyStreamTaken&) = delete;
  TzvMemoryStream& Stream() noexcept { return *fStream; }

private:
  std::unique_ptr<TzvMemoryStream> fStream;
};

// Sends the content of a reply stream (empty when nothing was written).
void zvchStmtReplyStream(TzvMsgID aMsgID, TzvResult aResult, TzvMemoryStream& aStream) {
  if (aStream.Size() > INT32_MAX) throw ERangeError(u"The statement's reply is too large");
  TzvBaseTransport::Reply(aMsgID, static_cast<uint32_t>(aResult), aStream.Size() > 0 ? aStream.Memory() : nullptr,
                          static_cast<int32_t>(aStream.Size()));
}

} // namespace

bool zvchParamValueRefused(const TzvSqlParamDesc& aParam) {
  const bool input = aParam.piParamType == TzvParamType::zvptUnknown || aParam.piParamType == TzvParamType::zvptInput ||
                     aParam.piParamType == TzvParamType::zvptInputOutput;
  return input && !aParam.piData.empty() &&
         !NativeValueReadable(aParam.piDataType, static_cast<int32_t>(aParam.piData.size()));
}

TzvString zvchMaskSqlLiterals(const TzvString& aText) {
  // A literal runs from a single quote to the next single quote that is not doubled; an unterminated one runs to
  // the end of the text.
  TzvString out;
  out.reserve(aText.size());
  size_t i = 0;
  while (i < aText.size()) {
    if (aText[i] != u'\'') {
      out.push_back(aText[i++]);
      continue;
    }
    ++i;
    while (i < aText.size()) {
      if (aText[i] == u'\'') {
        if (i + 1 < aText.size() && aText[i + 1] == u'\'') {
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      ++i;
    }
    out += u"'***'";
  }
  return out;
}

TzvString TzvServerCommandHandler::StatementLine(TzvBaseID aStatementID) {
  return zvFormat(u"  StmtID            [%x]", {aStatementID});
}

void TzvServerCommandHandler::StatementPrepare(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  const auto statementID = static_cast<TzvBaseID>(reader.ReadInteger());
  TzvStatementType type = TzvStatementType::stQuery;
  // The statement type is present when an integer follows; a 64-bit one fails the read.
  if (zvchStmtIsIntegerTag(reader.NextValue())) {
    const int32_t value = reader.ReadInteger();
    if (value < 0 || value > static_cast<int32_t>(TzvStatementType::stStoredProcedure)) TzvRequestView::RaiseInvalid();
    type = static_cast<TzvStatementType>(value);
  }
  const TzvString text = reader.ReadWideString();
  const bool logOn = RequestLogOn();
  // Literals can carry secrets (passwords of user statements): the log shows them masked.
  if (logOn)
    LogRequest(aMessage, {StatementLine(statementID), zvFormat(u"  QueryText         [%s]", {zvchMaskSqlLiterals(text)})});
  TzvAbstractStatement* statement = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, statementID, statement);
  TzvMemoryStream stream;
  if (result == 0) result = statement->Prepare(type, text, &stream);
  if (logOn) LogResult(result);
  zvchStmtReplyStream(aMessage->dmMsg, result, stream);
}

void TzvServerCommandHandler::StatementExec(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID statementID = request.BaseID(0);
  const uint8_t rawMode = request.Byte(4);
  if (rawMode > static_cast<uint8_t>(TzvOpenMode::omNone)) TzvRequestView::RaiseInvalid();
  const auto openMode = static_cast<TzvOpenMode>(rawMode);
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {StatementLine(statementID), zvFormat(u"  OpenMode          [%s]", {zvchStmtOpenModeName(openMode)})});
  TzvAbstractStatement* statement = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, statementID, statement);
  TzvchStmtReplyStreamTaken reply;
  TzvAbstractCursor* cursor = nullptr;
  if (result == 0) result = statement->Exec(cursor, openMode, &reply.Stream());
  if (logOn) LogResult(result);
  zvchStmtReplyStream(aMessage->dmMsg, result, reply.Stream());
}

void TzvServerCommandHandler::StatementSetParams(TzvDataMessage* aMessage) {
  // A reader without a reply writer: the reply is the statement's stream (a request reader's writer, made and freed
  // on every set of parameters, was a tenth of the request's work).
  TzvDataMessageReader reader(aMessage);
  const auto statementID = static_cast<TzvBaseID>(reader.ReadInteger());
  TzvchStmtParamsTaken taken;
  TzvSqlParamList& params = taken.List();
  try {
    zvchStmtReadParams(reader, params);
  } catch (...) {
    // The set never reached the statement: its parameters are in doubt all the same (an execution written behind this
    // request must not run with the values of an earlier set).
    TzvAbstractStatement* statement = nullptr;
    if (TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, statementID, statement) == 0)
      statement->ParamsRefused(zvrcInvalidParameter);
    throw;
  }
  // Parameter values are never logged.
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {StatementLine(statementID)});
  TzvAbstractStatement* statement = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, statementID, statement);
  TzvMemoryStream stream;
  if (result == 0) result = statement->SetParams(params, &stream);
  if (logOn) LogResult(result);
  zvchStmtReplyStream(aMessage->dmMsg, result, stream);
}

void TzvServerCommandHandler::StatementGetParams(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  const auto statementID = static_cast<TzvBaseID>(reader.ReadInteger());
  const int32_t count = reader.ReadInteger();
  if (count < 0) TzvRequestView::RaiseInvalid();
  TzvSqlParamList params;
  for (int32_t i = 0; i < count; ++i) {
    TzvSqlParamDesc param;
    param.piParamName = reader.ReadString();
    param.piParamType = zvchStmtParamTypeOf(reader.ReadInteger());
    param.piDataType = zvchStmtDataTypeOf(reader.ReadInteger());
    params.push_back(std::move(param));
  }
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {StatementLine(statementID)});
  TzvAbstractStatement* statement = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, statementID, statement);
  TzvMemoryStream stream;
  if (result == 0) result = statement->GetParams(params, &stream);
  if (logOn) LogResult(result);
  if (result != 0) {
    zvchStmtReplyStream(aMessage->dmMsg, result, stream);
    return;
  }
  // On success the reply is rewritten with the parameters' values.
  TzvMemoryStream answer;
  {
    TzvWriter writer(answer);
    writer.WriteInteger(static_cast<int32_t>(params.size()));
    for (const TzvSqlParamDesc& param : params) {
      writer.WriteInteger(static_cast<int32_t>(param.piDataType));
      if (!zvchStmtIsOutput(param.piParamType)) {
        writer.WriteInteger(int32_t{0});
        continue;
      }
      if (param.piData.size() > static_cast<size_t>(INT32_MAX)) throw ERangeError(u"A parameter value is too large");
      const auto length = static_cast<int32_t>(param.piData.size());
      writer.WriteInteger(length);
      if (length > 0) {
        writer.WriteListBegin();
        writer.Write(param.piData.data(), length);
        writer.WriteListEnd();
      }
    }
    writer.FlushBuffer();
  }
  zvchStmtReplyStream(aMessage->dmMsg, 0, answer);
}

void TzvServerCommandHandler::StatementSetTimeout(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID statementID = request.BaseID(0);
  const uint32_t timeout = request.Cardinal(4);
  const TzvSessionID sessionID = aMessage->dmSessionID;
  SetTimeoutRequest(aMessage, StatementLine(statementID), timeout,
                    [sessionID, statementID](TzvAbstractTimeoutObject*& aObject) {
                      TzvAbstractStatement* statement = nullptr;
                      const TzvResult r = TzvAbstractServerObject::LookupByID(sessionID, statementID, statement);
                      aObject = statement;
                      return r;
                    });
}

void TzvServerCommandHandler::StatementOption(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  const auto statementID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvSessionID sessionID = aMessage->dmSessionID;
  OptionRequest(aMessage, reader, StatementLine(statementID),
                [sessionID, statementID](TzvExtendableServerObject*& aObject) {
                  TzvAbstractStatement* statement = nullptr;
                  const TzvResult r = TzvAbstractServerObject::LookupByID(sessionID, statementID, statement);
                  aObject = statement;
                  return r;
                });
}

void TzvServerCommandHandler::StatementClose(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID statementID = request.BaseID(0);
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {StatementLine(statementID)});
  TzvAbstractStatement* statement = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, statementID, statement);
  if (result == 0) result = statement->Close();
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

void TzvServerCommandHandler::StatementChannelOpen(TzvDataMessage* aMessage) {
  zvchOpenChannel(aMessage, zvchChannelTarget<TzvAbstractStatement>(aMessage->dmSessionID));
}
