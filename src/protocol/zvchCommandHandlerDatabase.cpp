// Handlers of the session's database opens (289, 290) and of the database close (767 and its first-generation id
// 8703).
#include "zvchCommandHandler.h"

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllTransport.h"
#include "zvsdDatabase.h"

namespace {

// The name is used only in the log lines of the two open handlers. The final return answers for a
// value outside the listed cases with a question mark, so that the function always returns a
// string.
const char16_t* zvchDbOpenModeName(TzvOpenMode aMode) noexcept {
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

// Share mode counterpart of the function above, with the same fallback for a value that is not
// listed.
const char16_t* zvchDbShareModeName(TzvShareMode aMode) noexcept {
  switch (aMode) {
  case TzvShareMode::smExclusive:
    return u"smExclusive";
  case TzvShareMode::smShared:
    return u"smShared";
  case TzvShareMode::smShareRead:
    return u"smShareRead";
  }
  return u"?";
}

// Enumeration values read from a request: a value the enumeration does not have is a malformed request.
TzvOpenMode zvchDbOpenModeOf(int32_t aValue) {
  // The check has to come before the cast, because the switches and the session would otherwise
  // receive a mode with no enumerator. It relies on omNone being the highest enumerator: one added
  // after it would be refused until this bound moves.
  if (aValue < 0 || aValue > static_cast<int32_t>(TzvOpenMode::omNone)) TzvRequestView::RaiseInvalid();
  return static_cast<TzvOpenMode>(aValue);
}

TzvShareMode zvchDbShareModeOf(int32_t aValue) {
  // smShareRead serves as the upper bound here, so the same care applies when the enumeration
  // grows.
  if (aValue < 0 || aValue > static_cast<int32_t>(TzvShareMode::smShareRead)) TzvRequestView::RaiseInvalid();
  return static_cast<TzvShareMode>(aValue);
}

// Packed request of 289.
constexpr intptr_t zvchOpenAliasTypeAt = 0;
// Each text field spans 256 bytes, so the alias type fills 0 to 255 and the alias 256 to 511.
constexpr intptr_t zvchOpenAliasAt = 256;
// The two modes take one byte each, at 512 and 513, which puts the timeout at the unaligned offset
// 514.
constexpr intptr_t zvchOpenOpenModeAt = 512;
constexpr intptr_t zvchOpenShareModeAt = 513;
constexpr intptr_t zvchOpenTimeoutAt = 514;

} // namespace

// Reads the fixed layout of 289, finds the session by the message's id and lets it open the
// database. All fields are read and checked first, so a malformed request raises before anything
// is logged or opened.
void TzvServerCommandHandler::SessionDatabaseOpen(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvString aliasType = request.ShortString(zvchOpenAliasTypeAt);
  const TzvString alias = request.ShortString(zvchOpenAliasAt);
  const TzvOpenMode openMode = zvchDbOpenModeOf(request.Byte(zvchOpenOpenModeAt));
  const TzvShareMode shareMode = zvchDbShareModeOf(request.Byte(zvchOpenShareModeAt));
  const uint32_t timeout = request.Cardinal(zvchOpenTimeoutAt);

  const bool logOn = RequestLogOn();
  if (logOn) {
    TzvStringList lines;
    lines.Add(TzvString(zvstMessageName(aMessage->dmMsg)));
    lines.Add(SessionLine(aMessage->dmSessionID));
    lines.Add(zvFormat(u"  AliasType         [%s]", {aliasType}));
    lines.Add(zvFormat(u"  Alias             [%s]", {alias}));
    lines.Add(zvFormat(u"  OpenMode          [%s]", {zvchDbOpenModeName(openMode)}));
    lines.Add(zvFormat(u"  ShareMode         [%s]", {zvchDbShareModeName(shareMode)}));
    lines.Add(zvFormat(u"  Timeout           [%d]", {timeout}));
    LogLines(lines);
  }

  // The packed reply goes out at its full size, zeros on failure.
  uint8_t reply[4] = {0, 0, 0, 0};
  TzvAbstractSession* session = nullptr;
  TzvResult result = TzvAbstractSession::LookupByID(aMessage->dmSessionID, session);
  TzvAbstractDatabase* database = nullptr;
  // 289 has no field for a transaction context, so null is passed; SessionDatabaseOpen2 is the
  // handler that can hand one over. The session pointer is used only after its lookup gave 0.
  if (result == 0) result = session->DatabaseOpen(database, aliasType, alias, nullptr, openMode, shareMode, timeout);
  // The reply bytes change only when the open succeeded and gave a database, so a failed request
  // carries id 0 beside its result code.
  if (result == 0 && database != nullptr) zvWriteUInt32LE(reply, database->RemoteID());

  if (logOn && LogResult(result) && database != nullptr)
    LogLine(zvFormat(u"  DBaseID           [%s]", {DatabaseIDText(aMessage->dmSessionID, database->RemoteID())}));
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

// Handles 290, whose fields are a sequence of values instead of fixed offsets: the reads below
// must keep their order, as each starts where the previous one stopped. Unlike 289 it can name an
// existing transaction context, and its reply says whether the database uses one of its own.
void TzvServerCommandHandler::SessionDatabaseOpen2(TzvDataMessage* aMessage) {
  TzvRequestReader reader(aMessage);
  const TzvString aliasType = reader.ReadString();
  const TzvString alias = reader.ReadString();
  const auto transContextID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvOpenMode openMode = zvchDbOpenModeOf(reader.ReadInteger());
  const TzvShareMode shareMode = zvchDbShareModeOf(reader.ReadInteger());
  const auto timeout = static_cast<uint32_t>(reader.ReadInteger());

  const bool logOn = RequestLogOn();
  if (logOn) {
    TzvStringList lines;
    lines.Add(TzvString(zvstMessageName(aMessage->dmMsg)));
    lines.Add(SessionLine(aMessage->dmSessionID));
    lines.Add(zvFormat(u"  AliasType         [%s]", {aliasType}));
    lines.Add(zvFormat(u"  Alias             [%s]", {alias}));
    lines.Add(zvFormat(u"  OpenMode          [%s]", {zvchDbOpenModeName(openMode)}));
    lines.Add(zvFormat(u"  ShareMode         [%s]", {zvchDbShareModeName(shareMode)}));
    lines.Add(zvFormat(u"  Timeout           [%d]", {timeout}));
    LogLines(lines);
  }

  TzvAbstractSession* session = nullptr;
  TzvResult result = TzvAbstractSession::LookupByID(aMessage->dmSessionID, session);
  TzvAbstractTransContext* transContext = nullptr;
  // A context id of 0 means that the client named none: the lookup is skipped and the session
  // receives a null context. An id that cannot be found sets the result, and the open below does
  // not happen.
  if (result == 0 && transContextID != 0)
    result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, transContextID, transContext);
  TzvAbstractDatabase* database = nullptr;
  if (result == 0)
    result = session->DatabaseOpen(database, aliasType, alias, transContext, openMode, shareMode, timeout);

  TzvReplyWriter& writer = reader.Reply();
  writer.Error = static_cast<uint32_t>(result);
  const bool own = transContextID == 0;
  TzvBaseID ownContextID = 0;
  // The body is written only on success. For a request with context id 0 it holds true, the id of
  // the database's own context and the database id; for context id 7 it holds false and the
  // database id. The boolean tells the client whether to expect the extra integer.
  if (result == 0 && database != nullptr) {
    writer.WriteBoolean(own);
    if (own) {
      TzvAbstractTransContext* context = database->TransContext();
      // A database without a context is reported as 0, which keeps the integer promised by the
      // boolean in place.
      ownContextID = context != nullptr ? context->RemoteID() : 0;
      writer.WriteInteger(static_cast<int32_t>(ownContextID));
    }
    writer.WriteInteger(static_cast<int32_t>(database->RemoteID()));
  }
  if (logOn && LogResult(result) && database != nullptr) {
    TzvStringList lines;
    if (own) lines.Add(zvFormat(u"  TransCtx          [%x]", {ownContextID}));
    lines.Add(zvFormat(u"  DBaseID           [%s]", {DatabaseIDText(aMessage->dmSessionID, database->RemoteID())}));
    LogLines(lines);
  }
  writer.Send();
}

// Finds the database within the message's session, closes it and answers with the result code
// alone. The request is just the database id at offset 0.
void TzvServerCommandHandler::DatabaseClose(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID databaseID = request.BaseID(0);

  const bool logOn = RequestLogOn();
  if (logOn) {
    // One handler for two ids: the name of the id received is an entry of its own.
    LogLine(TzvString(zvstMessageName(aMessage->dmMsg)));
    TzvStringList lines;
    lines.Add(SessionLine(aMessage->dmSessionID));
    lines.Add(zvFormat(u"  DBaseID           [%s]", {DatabaseIDText(aMessage->dmSessionID, databaseID)}));
    LogLines(lines);
  }
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, databaseID, database);
  // Skipped when the lookup failed, as there is then no database to call; the lookup's code goes
  // to the client instead.
  if (result == 0) result = database->Close();
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}
