// Handlers of the session block (257-505, without the database opens): aliases, inactive folders and tables,
// registered engines, table passwords, transaction contexts, table streams and existence, time-outs, failure,
// options, the time-out batch and the session's channel open. The session is the one the message header names.
// Also the option, time-out and close requests every object block shares.
#include <algorithm>
#include <cstring>

#include "zvchChannelOpen.h"
#include "zvchCommandHandler.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllTransport.h"
#include "zvllWideString.h"
#include "zvsdDatabase.h"

namespace {

// Packed short-string fields.
constexpr intptr_t zvchSesFirstAt = 0;
// Each packed field takes 256 bytes, a length byte and up to 255 bytes of text, so the second
// starts at 256 and the third at 512. A shorter text still occupies its full slot, and the offsets
// hold whatever the lengths are.
constexpr intptr_t zvchSesSecondAt = 256;
constexpr intptr_t zvchSesThirdAt = 512;
// The size of a packed short-string reply.
constexpr int32_t zvchSesShortStringSize = 256;
// Raw bytes of a table stream are taken in steps of this size.
constexpr int32_t zvchSesStreamStep = 1024 * 1024;

// Gives the text for the request log. The handler for registered engines turns away raw bytes
// above setRIActionDescriptors before it casts, so the question mark is a fallback for a value
// without a case here, such as an enumerator added later.
const char16_t* zvchSesClassListTypeName(TzvClassListType aType) noexcept {
  switch (aType) {
  case TzvClassListType::setAutoIncEngines:
    return u"setAutoIncEngines";
  case TzvClassListType::setBlobEngines:
    return u"setBlobEngines";
  case TzvClassListType::setIndexEngines:
    return u"setIndexEngines";
  case TzvClassListType::setEncryptionEngines:
    return u"setEncryptionEngines";
  case TzvClassListType::setDefaultDescriptors:
    return u"setDefaultDescriptors";
  case TzvClassListType::setValidationDescriptors:
    return u"setValidationDescriptors";
  case TzvClassListType::setRecordDescriptors:
    return u"setRecordDescriptors";
  case TzvClassListType::setRIActionDescriptors:
    return u"setRIActionDescriptors";
  }
  return u"?";
}

const char16_t* zvchSesBool(bool aValue) noexcept {
  return aValue ? u"True" : u"False";
}

} // namespace

// ---- shared by the blocks ------------------------------------------------------------------------------------------

void TzvServerCommandHandler::LogRequest(TzvDataMessage* aMessage, std::initializer_list<TzvString> aLines,
                                         bool aSessionLine) {
  // Collects the block in a fixed order, message name, session line, then the caller's lines, and
  // hands it over in one LogLines call. There is no check here whether logging is on: callers ask
  // RequestLogOn first, which also spares them the formatting of the arguments.
  TzvStringList lines;
  lines.Add(TzvString(zvstMessageName(aMessage->dmMsg)));
  if (aSessionLine) lines.Add(SessionLine(aMessage->dmSessionID));
  for (const TzvString& line : aLines)
    lines.Add(line);
  LogLines(lines);
}

// The block's handler supplies the resolver and the line that identifies its object, and this
// method does the rest. Arguments are read first, then logged, and then the target is resolved, so
// a body that fails to read ends the request before an object is looked up or changed.
void TzvServerCommandHandler::OptionRequest(TzvDataMessage* aMessage, TzvRequestReader& aReader,
                                            const TzvString& aIDLine, const TzvOptionTargetResolver& aResolve) {
  // The offset in the block names the operation.
  const uint32_t op = aMessage->dmMsg & 0xFFu;
  TzvString name, value;
  // The values must be taken in the order they were sent. Offsets 0xF3 to 0xF6 carry a name and
  // 0xF4 a value after it, so 0xF4 reads twice, 0xF5 once, and the list requests 0xF7 and 0xF8
  // read nothing.
  if (op >= 0xF3 && op <= 0xF6) name = aReader.ReadString();
  if (op == 0xF4) value = aReader.ReadString();
  const bool logOn = RequestLogOn();
  if (logOn) {
    TzvStringList lines;
    lines.Add(TzvString(zvstMessageName(aMessage->dmMsg)));
    lines.Add(SessionLine(aMessage->dmSessionID));
    if (!aIDLine.empty()) lines.Add(aIDLine);
    if (op >= 0xF3 && op <= 0xF6) lines.Add(zvFormat(u"  Name              [%s]", {name}));
    if (op == 0xF4) lines.Add(zvFormat(u"  Value             [%s]", {value}));
    LogLines(lines);
  }
  TzvExtendableServerObject* object = nullptr;
  // The resolver runs after the request lines are logged, so a failed lookup still shows which
  // request it belongs to. The object pointer is used only when the result is 0.
  TzvResult result = aResolve(object);
  TzvStringList list;
  TzvString answer;
  if (result == 0) {
    switch (op) {
    case 0xF3:
      result = object->OptionClear(name);
      break;
    case 0xF4:
      result = object->OptionSet(name, value);
      break;
    case 0xF5:
      result = object->OptionGet(name, answer);
      break;
    case 0xF6:
      result = object->OptionGetEffective(name, answer);
      break;
    case 0xF7:
      result = object->OptionList(list);
      break;
    // Offset 0xF8 arrives here. The reply below writes a list for 0xF7 and 0xF8 only, so a new
    // operation needs its own case and its own line in the reply.
    default:
      result = object->OptionListEffective(list);
      break;
    }
  }
  TzvReplyWriter& writer = aReader.Reply();
  writer.Error = static_cast<uint32_t>(result);
  // The body is filled only on success. After a failure, or for clear and set, the reply carries
  // just the error code, so the error has to be examined before any value is expected.
  if (result == 0) {
    if (op == 0xF5 || op == 0xF6) writer.WriteString(answer);
    if (op == 0xF7 || op == 0xF8) writer.WriteAnsiStrings(list);
  }
  // The order of the conditions matters: LogResult does the logging itself and must not run when
  // the log is off. Its return value then decides whether the answer line follows.
  if (logOn && LogResult(result) && (op == 0xF5 || op == 0xF6))
    LogLine(zvFormat(u"  Value             [%s]", {answer}));
  writer.Send();
}

// Shared path for requests that set one time-out. The caller has already read the value from the
// body, because its position depends on the message; what differs otherwise is the identifying
// line and the resolver.
void TzvServerCommandHandler::SetTimeoutRequest(TzvDataMessage* aMessage, const TzvString& aIDLine, uint32_t aTimeout,
                                                const TzvTimeoutTargetResolver& aResolve) {
  const bool logOn = RequestLogOn();
  if (logOn) {
    TzvStringList lines;
    lines.Add(TzvString(zvstMessageName(aMessage->dmMsg)));
    lines.Add(SessionLine(aMessage->dmSessionID));
    if (!aIDLine.empty()) lines.Add(aIDLine);
    lines.Add(zvFormat(u"  Timeout           [%d]", {aTimeout}));
    LogLines(lines);
  }
  TzvAbstractTimeoutObject* object = nullptr;
  const TzvResult result = aResolve(object);
  // Setting the time-out yields no result, so the code sent back is the one from the lookup. On a
  // failed lookup the object is not touched.
  if (result == 0) object->atoSetTimeout(aTimeout);
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

// ---- aliases -------------------------------------------------------------------------------------------------------

void TzvServerCommandHandler::SessionAliasPacked(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvMsgID id = aMessage->dmMsg;
  const TzvString alias = request.ShortString(zvchSesFirstAt);
  TzvString second, third;
  // How many fields are read depends on the message: delete takes the alias alone, add takes a
  // path from offset 256, and modify takes the new name from 256 and the new path from 512.
  // Reading a field the message doesn't define would look beyond its layout.
  if (id == zvnmSessionAliasAdd || id == zvnmSessionAliasModify) second = request.ShortString(zvchSesSecondAt);
  if (id == zvnmSessionAliasModify) third = request.ShortString(zvchSesThirdAt);
  const bool logOn = RequestLogOn();
  if (logOn) {
    if (id == zvnmSessionAliasAdd)
      LogRequest(aMessage, {zvFormat(u"  Alias             [%s]", {alias}), zvFormat(u"  Path              [%s]", {second})});
    else if (id == zvnmSessionAliasModify)
      LogRequest(aMessage, {zvFormat(u"  Alias             [%s]", {alias}), zvFormat(u"  NewName           [%s]", {second}),
                            zvFormat(u"  NewPath           [%s]", {third})});
    else
      LogRequest(aMessage, {zvFormat(u"  Alias             [%s]", {alias})});
  }
  TzvAbstractSession* session = nullptr;
  TzvResult result = TzvAbstractSession::LookupByID(aMessage->dmSessionID, session);
  if (result == 0) {
    // The packed layout has no field for the enforce flag, so add and modify pass false. The typed
    // requests further down carry the flag and pass on what was sent.
    if (id == zvnmSessionAliasAdd)
      result = session->AliasAdd(alias, second, false);
    else if (id == zvnmSessionAliasModify)
      result = session->AliasModify(alias, second, third, false);
    else
      result = session->AliasDelete(alias);
  }
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(id, static_cast<uint32_t>(result), nullptr, 0);
}

void TzvServerCommandHandler::SessionAliasTyped(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  const TzvMsgID id = aMessage->dmMsg;
  const TzvString alias = reader.ReadString();
  TzvString second, third;
  bool enforce = false;
  // Typed values have no fixed offsets, so each read starts where the previous one ended. The
  // enforce flag comes last in both forms: after the path for add, after the new name and new path
  // for modify. Delete and get-path stop after the alias.
  if (id == zvnmSessionAliasAdd3) {
    second = reader.ReadString();
    enforce = reader.ReadBoolean();
  } else if (id == zvnmSessionAliasModify3) {
    second = reader.ReadString();
    third = reader.ReadString();
    enforce = reader.ReadBoolean();
  }
  const bool logOn = RequestLogOn();
  if (logOn) {
    if (id == zvnmSessionAliasAdd3)
      LogRequest(aMessage, {zvFormat(u"  Alias             [%s]", {alias}), zvFormat(u"  Path              [%s]", {second}),
                            zvFormat(u"  Enforce           [%s]", {zvchSesBool(enforce)})});
    else if (id == zvnmSessionAliasModify3)
      LogRequest(aMessage, {zvFormat(u"  Alias             [%s]", {alias}), zvFormat(u"  NewName           [%s]", {second}),
                            zvFormat(u"  NewPath           [%s]", {third}),
                            zvFormat(u"  Enforce           [%s]", {zvchSesBool(enforce)})});
    else
      LogRequest(aMessage, {zvFormat(u"  Alias             [%s]", {alias})});
  }
  TzvAbstractSession* session = nullptr;
  TzvResult result = TzvAbstractSession::LookupByID(aMessage->dmSessionID, session);
  TzvString path;
  if (result == 0) {
    // The final branch serves the path query, the one operation here that produces a value; path
    // stays empty for the others. A further alias message needs a branch before it, or it would be
    // answered as a query.
    if (id == zvnmSessionAliasAdd3)
      result = session->AliasAdd(alias, second, enforce);
    else if (id == zvnmSessionAliasModify3)
      result = session->AliasModify(alias, second, third, enforce);
    else if (id == zvnmSessionAliasDelete3)
      result = session->AliasDelete(alias);
    else
      result = session->AliasGetPath(alias, path);
  }
  TzvReplyWriter& writer = reader.Reply();
  writer.Error = static_cast<uint32_t>(result);
  const bool getPath = id == zvnmSessionAliasGetPath3;
  if (getPath && result == 0) writer.WriteString(path);
  if (logOn && LogResult(result) && getPath) LogLine(zvFormat(u"  Path              [%s]", {path}));
  writer.Send();
}

void TzvServerCommandHandler::SessionAliasGetList(TzvDataMessage* aMessage) {
  if (RequestLogOn()) LogRequest(aMessage, {});
  TzvAbstractSession* session = nullptr;
  TzvResult result = TzvAbstractSession::LookupByID(aMessage->dmSessionID, session);
  TzvStringList list(true);
  if (result == 0) result = session->AliasGetList(list);
  TzvReplyWriter writer(aMessage->dmMsg);
  writer.Error = static_cast<uint32_t>(result);
  if (result == 0) {
    // Names and paths are written alternately as one flat list, so two aliases give four strings:
    // name, path, name, path. The list markers are written even for an empty result, which keeps
    // no aliases distinct from a failure without a body.
    writer.WriteListBegin();
    for (int32_t i = 0; i < list.Count(); ++i) {
      writer.WriteString(list.Strings(i));
      // The path is held by the object attached to the name. When that object is missing or of
      // another type, the cast gives null and an empty string is written in its place; skipping it
      // would shift all later pairs.
      const auto* descriptor = dynamic_cast<const TzvAliasDescriptor*>(list.Objects(i));
      writer.WriteString(descriptor != nullptr ? descriptor->adPath : TzvString());
    }
    writer.WriteListEnd();
  }
  if (RequestLogOn()) LogResult(result);
  writer.Send();
}

void TzvServerCommandHandler::SessionAliasGetPath(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvString alias = request.ShortString(zvchSesFirstAt);
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {zvFormat(u"  Alias             [%s]", {alias})});
  // The packed reply goes out at its full size, zeros on failure.
  uint8_t reply[zvchSesShortStringSize] = {};
  TzvAbstractSession* session = nullptr;
  TzvResult result = TzvAbstractSession::LookupByID(aMessage->dmSessionID, session);
  TzvString path;
  if (result == 0) result = session->AliasGetPath(alias, path);
  if (result == 0) {
    // At most 255 characters, then at most 255 bytes of the 8-bit form.
    const TzvAnsiString bytes = zvWideStringToString(path.substr(0, zvchSesShortStringSize - 1), 0);
    // The second limit is needed because the 8-bit form can be longer than the text it came from.
    // For example, 200 characters of two bytes each make 400 bytes, of which 255 are kept, the
    // largest number the length byte can express.
    const size_t len = std::min<size_t>(bytes.size(), zvchSesShortStringSize - 1);
    // The length goes into byte 0 and the text follows from byte 1. With the maximum of 255 bytes
    // the 256-byte buffer is exactly full, and after a shorter text the remaining bytes stay zero.
    reply[0] = static_cast<uint8_t>(len);
    std::memcpy(reply + 1, bytes.data(), len);
  }
  // The log line shows the path as the session returned it, before the cut to 255 characters, so
  // it can be longer than what the reply contains.
  if (logOn && LogResult(result)) LogLine(zvFormat(u"  Path              [%s]", {path}));
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

// ---- requests without arguments ------------------------------------------------------------------------------------

void TzvServerCommandHandler::SessionSimple(TzvDataMessage* aMessage) {
  const TzvMsgID id = aMessage->dmMsg;
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {});
  TzvAbstractSession* session = nullptr;
  TzvResult result = TzvAbstractSession::LookupByID(aMessage->dmSessionID, session);
  if (result == 0) {
    // The messages handled here differ only in the session call they lead to. An id that matches
    // none of the branches would be answered with the lookup's result and no action, so a newly
    // routed message has to be added to this chain.
    if (id == zvnmSessionCloseInactiveFolders)
      result = session->CloseInactiveFolders();
    else if (id == zvnmSessionCloseInactiveTables)
      result = session->CloseInactiveTables();
    else if (id == zvnmSessionPasswordRemoveAll)
      result = session->PasswordRemoveAll();
    else if (id == zvnmSessionFailed)
      session->Failed(false); // reports nothing: the result is the lookup's
    else if (id == zvnmSessionFailedPermanent)
      session->Failed(true);
  }
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(id, static_cast<uint32_t>(result), nullptr, 0);
}

void TzvServerCommandHandler::SessionGetRegisteredEngines(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const uint8_t raw = request.Byte(0);
  // The check comes before the cast and before the lookup, so only values up to the last known
  // list type reach the session. The byte is unsigned, which makes an upper limit sufficient.
  if (raw > static_cast<uint8_t>(TzvClassListType::setRIActionDescriptors)) TzvRequestView::RaiseInvalid();
  const auto type = static_cast<TzvClassListType>(raw);
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {zvFormat(u"  SubEngine         [%s]", {zvchSesClassListTypeName(type)})});
  TzvAbstractSession* session = nullptr;
  TzvResult result = TzvAbstractSession::LookupByID(aMessage->dmSessionID, session);
  TzvStringList list;
  if (result == 0) result = session->GetRegisteredClassList(type, list);
  TzvReplyWriter writer(aMessage->dmMsg);
  writer.Error = static_cast<uint32_t>(result);
  if (result == 0) {
    // Unlike the alias list, this one holds a single string for each entry, the registered name.
    writer.WriteListBegin();
    for (int32_t i = 0; i < list.Count(); ++i)
      writer.WriteString(list.Strings(i));
    writer.WriteListEnd();
  }
  if (logOn) LogResult(result);
  writer.Send();
}

void TzvServerCommandHandler::SessionPassword(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  // The password is never written to the request log.
  const TzvString password = reader.ReadWideString();
  const bool logOn = RequestLogOn();
  if (logOn) LogRequest(aMessage, {});
  TzvAbstractSession* session = nullptr;
  TzvResult result = TzvAbstractSession::LookupByID(aMessage->dmSessionID, session);
  // One handler serves both password messages: the add message is compared explicitly and whatever
  // else is routed here removes the password.
  if (result == 0)
    result = aMessage->dmMsg == zvnmSessionPasswordAdd ? session->PasswordAdd(password) : session->PasswordRemove(password);
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

void TzvServerCommandHandler::SessionTransContextCreate(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const uint32_t timeout = request.Cardinal(0);
  const bool logOn = RequestLogOn();
  // The only session request logged without the session line.
  if (logOn) LogRequest(aMessage, {zvFormat(u"  Timeout           [%d]", {timeout})}, false);
  uint8_t reply[4] = {0, 0, 0, 0};
  TzvAbstractSession* session = nullptr;
  TzvResult result = TzvAbstractSession::LookupByID(aMessage->dmSessionID, session);
  TzvAbstractTransContext* context = nullptr;
  if (result == 0) result = session->TransContextCreate(context, timeout);
  // The id is taken only if the call succeeded and delivered a context; otherwise it stays 0. The
  // four reply bytes are sent in either case, so the reply has the same size on success and
  // failure.
  const TzvBaseID contextID = result == 0 && context != nullptr ? context->RemoteID() : 0;
  // The id travels in little-endian order whatever the host uses: 0x00000102 goes out as the bytes
  // 02 01 00 00.
  zvWriteUInt32LE(reply, contextID);
  if (logOn && LogResult(result)) LogLine(zvFormat(u"  TransCtx          [%x]", {contextID}));
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

void TzvServerCommandHandler::SessionChannelOpen(TzvDataMessage* aMessage) {
  // The whole request is passed on, including the reply; this handler neither logs nor looks up
  // the session itself.
  zvchOpenChannel(aMessage, nullptr);
}

// ---- table streams and existence -----------------------------------------------------------------------------------

void TzvServerCommandHandler::SessionTableStream(TzvDataMessage* aMessage) {
  // Reading and writing share the first four values: alias, table, password and stream name. A
  // write continues with a size and that many raw bytes. The same memory stream is the source for
  // a write and the target for a read.
  TzvRequestReader reader(aMessage);
  const bool write = aMessage->dmMsg == zvnmSessionTableStreamWrite;
  const TzvString aliasName = reader.ReadString();
  const TzvString tableName = reader.ReadString();
  const TzvString password = reader.ReadWideString();
  const TzvString streamName = reader.ReadString();
  TzvMemoryStream stream;
  if (write) {
    const int32_t size = reader.ReadInteger();
    // A negative size has to be refused before the conversion to size_t below, which would turn it
    // into an enormous allocation. Zero is allowed: the step buffer is then empty, the loop
    // doesn't run, and an empty stream is written.
    if (size < 0) throw EReadError(zvSReadError);
    // Exactly Size raw bytes follow the typed values; a shorter body fails here, before the engine.
    TzvStream& raw = reader.StreamForReading();
    // The buffer is limited to one step, and the memory stream grows only as bytes arrive, so a
    // large announced size doesn't allocate that much in advance. A size of 2,500,000 is taken as
    // 1,048,576, again 1,048,576, and then 402,848 bytes.
    std::vector<uint8_t> step(static_cast<size_t>(std::min(size, zvchSesStreamStep)));
    for (int32_t left = size; left > 0;) {
      const int32_t n = std::min(left, zvchSesStreamStep);
      raw.ReadBuffer(step.data(), n);
      stream.WriteBuffer(step.data(), n);
      left -= n;
    }
    // Filling the stream leaves its position at the end. It is rewound so that the engine reads
    // the data from the first byte.
    stream.SetPosition(0);
  }
  const bool logOn = RequestLogOn();
  // The password is read from the body but left out of these lines, in keeping with the password
  // requests.
  if (logOn)
    LogRequest(aMessage, {zvFormat(u"  AliasName         [%s]", {aliasName}), zvFormat(u"  TableName         [%s]", {tableName}),
                          zvFormat(u"  StreamName        [%s]", {streamName})});
  TzvAbstractSession* session = nullptr;
  TzvResult result = TzvAbstractSession::LookupByID(aMessage->dmSessionID, session);
  if (result == 0) {
    result = write ? session->TableStreamWrite(aliasName, tableName, password, streamName, &stream)
                   : session->TableStreamRead(aliasName, tableName, password, streamName, &stream);
  }
  if (logOn) LogResult(result);
  // A write has nothing to return, and after a failed read the stream may hold only part of the
  // data, so both are answered with the result code alone.
  if (write || result != 0) {
    TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
    return;
  }
  // The reply length is a signed 32-bit number. Without this check the cast below could turn a
  // stream above 2,147,483,647 bytes into a wrong or negative length.
  if (stream.Size() > INT32_MAX) throw ERangeError(u"The table stream is too large for a reply");
  TzvBaseTransport::Reply(aMessage->dmMsg, 0, stream.Memory(), static_cast<int32_t>(stream.Size()));
}

void TzvServerCommandHandler::SessionTableExists(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  const TzvString aliasName = reader.ReadString();
  const TzvString tableName = reader.ReadString();
  const TzvString password = reader.ReadWideString();
  const bool allowSystem = reader.ReadBoolean();
  const bool logOn = RequestLogOn();
  if (logOn)
    LogRequest(aMessage, {zvFormat(u"  AliasName         [%s]", {aliasName}), zvFormat(u"  TableName         [%s]", {tableName}),
                          zvFormat(u"  AllowSystm        [%s]", {zvchSesBool(allowSystem)})});
  TzvAbstractSession* session = nullptr;
  TzvResult result = TzvAbstractSession::LookupByID(aMessage->dmSessionID, session);
  bool exists = false;
  if (result == 0) result = session->TableExists(aliasName, tableName, password, exists, allowSystem);
  // The byte is 1 only when the call succeeded and the table was found. A failure also sends 0, so
  // the error code is what separates a missing table from a question that could not be answered.
  const uint8_t reply[1] = {static_cast<uint8_t>(result == 0 && exists ? 1 : 0)};
  if (logOn && LogResult(result)) LogLine(zvFormat(u"  Exists            [%s]", {zvchSesBool(exists)}));
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

// ---- time-outs and options -----------------------------------------------------------------------------------------

void TzvServerCommandHandler::SessionSetTimeout(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const uint32_t timeout = request.Cardinal(0);
  const TzvSessionID sessionID = aMessage->dmSessionID;
  // The lookup needs a variable of the session type, since a reference to a base-class pointer
  // can't bind to a session pointer. The assignment afterwards converts it. The id is captured by
  // value, so the resolver doesn't depend on the message.
  SetTimeoutRequest(aMessage, TzvString(), timeout, [sessionID](TzvAbstractTimeoutObject*& aObject) {
    TzvAbstractSession* session = nullptr;
    const TzvResult r = TzvAbstractSession::LookupByID(sessionID, session);
    aObject = session;
    return r;
  });
}

void TzvServerCommandHandler::SessionOption(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  const TzvSessionID sessionID = aMessage->dmSessionID;
  // The reader is handed over unread, because a session option request has no object id before the
  // name; OptionRequest takes the name and value from the start of the body.
  OptionRequest(aMessage, reader, TzvString(), [sessionID](TzvExtendableServerObject*& aObject) {
    TzvAbstractSession* session = nullptr;
    const TzvResult r = TzvAbstractSession::LookupByID(sessionID, session);
    aObject = session;
    return r;
  });
}

// Works in three passes: read all pairs, resolve all objects, then set all time-outs. Keeping the
// passes apart means that a malformed pair or an unknown object leaves every time-out as it was.
void TzvServerCommandHandler::SessionSetTimeoutBatch(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  const int32_t count = reader.ReadInteger();
  if (count < 0) throw EReadError(zvSReadError);
  // Every pair is read before anything resolves; the list grows only with values actually present.
  std::vector<std::pair<TzvBaseID, uint32_t>> entries;
  reader.ReadListBegin();
  for (int32_t i = 0; i < count; ++i) {
    const auto id = static_cast<TzvBaseID>(reader.ReadInteger());
    const int64_t timeout = reader.ReadInt64();
    // The value travels as 64 bits because a signed 32-bit integer can't hold the upper half of
    // the range. So 3,000,000,000 is accepted, while 4,294,967,296 and -1 raise an error and end
    // the whole batch.
    if (timeout < 0 || timeout > static_cast<int64_t>(UINT32_MAX))
      throw ERangeError(u"A time-out must fit in 32 bits unsigned");
    entries.emplace_back(id, static_cast<uint32_t>(timeout));
  }
  reader.ReadListEnd();
  const bool logOn = RequestLogOn();
  if (logOn) LogLine(TzvString(zvstMessageName(aMessage->dmMsg)));
  // Every object resolves before any time-out changes.
  std::vector<TzvAbstractTimeoutObject*> objects;
  objects.reserve(entries.size());
  TzvResult result = 0;
  for (const auto& entry : entries) {
    TzvAbstractTimeoutObject* object = nullptr;
    // Id 0 stands for the session itself, which is found by the session id; other ids are looked
    // up among the objects of that session.
    if (entry.first == 0) {
      TzvAbstractSession* session = nullptr;
      result = TzvAbstractSession::LookupByID(aMessage->dmSessionID, session);
      object = session;
    } else {
      result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, entry.first, object);
    }
    // The first failure ends the search, and its code becomes the result of the batch. The reply
    // doesn't tell which entry caused it.
    if (result != 0) break;
    objects.push_back(object);
  }
  // Objects were added in the order of the entries and none was skipped, so the same index fits
  // both lists. If an id occurs twice, both values are set in turn and the later one remains. An
  // empty batch gets here with result 0 and changes nothing.
  if (result == 0)
    for (size_t i = 0; i < objects.size(); ++i)
      objects[i]->atoSetTimeout(entries[i].second);
  if (logOn) LogResult(result);
  TzvReplyWriter writer(aMessage->dmMsg);
  writer.Error = static_cast<uint32_t>(result);
  writer.Send();
}
