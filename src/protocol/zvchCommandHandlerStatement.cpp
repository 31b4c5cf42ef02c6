// Handlers of the statement block (1025-1279): prepare, execute, parameters, time-out, options, close and the
// statement's channel open. Every request names the statement first; it resolves as a statement of the calling
// session. The statement's own reply streams (prepare, execute, parameters) go back unchanged.
#include <cstring>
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

// The usual layout of 1027 read where it lies in the message, without a typed reader: integers with their Int8,
// Int16 or Int32 tag, names as short strings of ASCII or wide strings, each value in a list. Answers false, with
// aParams and aStatementID undefined, at the first byte of anything else (another tag or string form, a value out of
// its range, a length beyond the message, a value its type cannot take), and the caller then reads the request with
// zvchStmtReadParams from its start, which raises for every malformed request as it always does. What this accepts,
// it reads into the values zvchStmtReadParams reads from the same bytes.
class TzvchStmtParamsInPlace {
public:
  TzvchStmtParamsInPlace(const uint8_t* aData, size_t aSize) noexcept : fAt(aData), fEnd(aData + aSize) {}

  bool Integer(int32_t& aValue) noexcept {
    if (fAt == fEnd) return false;
    const size_t left = static_cast<size_t>(fEnd - fAt) - 1;
    switch (static_cast<TzvValueType>(*fAt)) {
    case TzvValueType::vaInt8:
      if (left < 1) return false;
      aValue = zvReadInt8LE(fAt + 1);
      fAt += 2;
      return true;
    case TzvValueType::vaInt16:
      if (left < 2) return false;
      aValue = zvReadInt16LE(fAt + 1);
      fAt += 3;
      return true;
    case TzvValueType::vaInt32:
      if (left < 4) return false;
      aValue = zvReadInt32LE(fAt + 1);
      fAt += 5;
      return true;
    default:
      return false;
    }
  }
  // The tag ahead is one of an Int8, Int16 or Int32 (none when nothing is left).
  bool IntegerAhead() const noexcept {
    if (fAt == fEnd) return false;
    const auto tag = static_cast<TzvValueType>(*fAt);
    return tag == TzvValueType::vaInt8 || tag == TzvValueType::vaInt16 || tag == TzvValueType::vaInt32;
  }
  // A short string of ASCII characters or a wide string, into aText.
  bool Name(TzvString& aText) {
    if (fEnd - fAt < 2) return false;
    if (static_cast<TzvValueType>(*fAt) == TzvValueType::vaString) {
      const size_t count = fAt[1];
      if (static_cast<size_t>(fEnd - fAt) - 2 < count) return false;
      const uint8_t* chars = fAt + 2;
      aText.resize(count);
      for (size_t i = 0; i < count; ++i) {
        if (chars[i] >= 0x80) return false;
        aText[i] = chars[i];
      }
      fAt += 2 + count;
      return true;
    }
    if (static_cast<TzvValueType>(*fAt) == TzvValueType::vaWString && fEnd - fAt >= 5) {
      const int32_t count = zvReadInt32LE(fAt + 1);
      if (count < 0 || (static_cast<size_t>(fEnd - fAt) - 5) / 2 < static_cast<size_t>(count)) return false;
      // Stored little-endian; the host is little-endian as well (checked in zvllEndian.h).
      aText.resize(static_cast<size_t>(count));
      if (count != 0) std::memcpy(aText.data(), fAt + 5, static_cast<size_t>(count) * 2);
      fAt += 5 + static_cast<size_t>(count) * 2;
      return true;
    }
    return false;
  }
  // A list holding aLength raw bytes, into aData.
  bool ListOfBytes(int32_t aLength, TzvBytes& aData) {
    const auto length = static_cast<size_t>(aLength);
    if (static_cast<size_t>(fEnd - fAt) < length + 2 || static_cast<TzvValueType>(*fAt) != TzvValueType::vaList ||
        static_cast<TzvValueType>(fAt[1 + length]) != TzvValueType::vaNull)
      return false;
    aData.assign(fAt + 1, fAt + 1 + length);
    fAt += length + 2;
    return true;
  }

private:
  const uint8_t* fAt;
  const uint8_t* fEnd;
};

bool zvchStmtReadParamsInPlace(const TzvDataMessage* aMessage, TzvBaseID& aStatementID, TzvSqlParamList& aParams) {
  if (aMessage->dmData == nullptr || aMessage->dmDataLen <= 0) return false;
  TzvchStmtParamsInPlace in(static_cast<const uint8_t*>(aMessage->dmData), static_cast<size_t>(aMessage->dmDataLen));
  int32_t statementID = 0;
  int32_t count = 0;
  if (!in.Integer(statementID) || !in.Integer(count) || count < 0) return false;
  aStatementID = static_cast<TzvBaseID>(statementID);
  size_t read = 0;
  if (count > 0) {
    int32_t format = 1;
    if (in.IntegerAhead() && !in.Integer(format)) return false;
    for (int32_t i = 0; i < count; ++i) {
      TzvSqlParamDesc& param = read < aParams.size() ? aParams[read] : aParams.emplace_back();
      int32_t paramType = static_cast<int32_t>(TzvParamType::zvptInput);
      int32_t dataType = 0;
      int32_t length = 0;
      if (!in.Name(param.piParamName) || (format >= 2 && !in.Integer(paramType)) || !in.Integer(dataType) ||
          !in.Integer(length))
        return false;
      if (paramType < 0 || paramType > static_cast<int32_t>(TzvParamType::zvptResult) || dataType < 0 ||
          dataType > 255 || length < 0)
        return false;
      param.piParamType = static_cast<TzvParamType>(paramType);
      param.piDataType = static_cast<TzvFieldType>(dataType);
      if (length > 0) {
        if (!in.ListOfBytes(length, param.piData)) return false;
      } else {
        param.piData.clear();
      }
      if (zvchParamValueRefused(param)) return false;
      ++read;
    }
  }
  aParams.resize(read);
  return true;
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

// The reply stream of an execution or a set of parameters, kept per thread between requests so that its memory is
// not made and freed every time. It is out of the thread's slot while a request writes it (a request served inside another one gets a stream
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

// Sends the content of a reply stream (empty when nothing was written). Inline in every handler: a call between the
// handler and the reply moved its arguments once more.
[[gnu::always_inline]] inline void zvchStmtReplyStream(TzvMsgID aMsgID, TzvResult aResult,
                                                       TzvMemoryStream& aStream) {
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

// Algorithm 1; a malformed request, or an input value its data type cannot take, raises the invalid request (9986).
// Entries are written over field by field, so that a kept list's room is used again.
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
  TzvchStmtParamsTaken taken;
  TzvSqlParamList& params = taken.List();
  TzvBaseID statementID = 0;
  if (!zvchStmtReadParamsInPlace(aMessage, statementID, params)) {
    // Any other layout, and every malformed request, through the typed reader from the start. A reader without a
    // reply writer: the reply is the statement's stream.
    TzvDataMessageReader reader(aMessage);
    statementID = static_cast<TzvBaseID>(reader.ReadInteger());
    try {
      zvchStmtReadParams(reader, params);
    } catch (...) {
      // The set never reached the statement: its parameters are in doubt all the same (an execution written behind
      // this request must not run with the values of an earlier set).
      TzvAbstractStatement* statement = nullptr;
      if (TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, statementID, statement) == 0)
        statement->ParamsRefused(zvrcInvalidParameter);
      throw;
    }
  }
  // Parameter values are never logged.
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {StatementLine(statementID)});
  TzvAbstractStatement* statement = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, statementID, statement);
  TzvchStmtReplyStreamTaken reply;
  if (result == 0) result = statement->SetParams(params, &reply.Stream());
  if (logOn) LogResult(result);
  zvchStmtReplyStream(aMessage->dmMsg, result, reply.Stream());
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
