// Handlers of the cursor opens (561 packed; 562-565 typed). Every generation opens a cursor through the database's
// CursorOpen and answers the cursor ID, its index ID and the table's data dictionary; 563 on sends the dictionary
// only when the client's cached copy is out of date, 564 and 565 add the table's auto-increment value and can bring
// the first record (and its bookmark) in a multipart reply; 565 also carries the client's cached first record and
// BLOB numbers, so that an unchanged record is only confirmed.
//
// A failed open, or one whose reply failed to build, frees the new cursor again and answers the result with no
// data; the multipart form is used only for a successful open.
#include "zvchCommandHandler.h"

#include "zvllConst.h"
#include "zvllConvertException.h"
#include "zvllEndian.h"
#include "zvllTransport.h"
#include "zvllSysUtils.h"
#include "zvllUtils.h"
#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"

namespace {

// Packed request of 561 (after the database ID at 0).
constexpr intptr_t zvchCoTableNameAt = 4;
// The table name at 4 is a short string field of 256 bytes, a length byte and up to 255
// characters, which puts the next field at 260.
constexpr intptr_t zvchCoOpenModeAt = 260;
constexpr intptr_t zvchCoShareModeAt = 261;
// The two modes take one byte each, so this 32-bit value sits at an offset that is not a multiple
// of four.
constexpr intptr_t zvchCoTimeoutAt = 262;

// The cursor's filter time-out when the request gives none.
constexpr uint32_t zvchCoDefaultFilterTimeout = 500;
// The version an exception while freeing a failed open's cursor is converted with.
constexpr int32_t zvchCoFreeConvertVersion = 47500;

// What a cursor open asked for, whatever its generation.
struct TzvchCursorOpenRequest {
  TzvBaseID DatabaseID = 0;
  TzvString TableName;
  TzvString Password;
  TzvOpenMode OpenMode = TzvOpenMode::omReadOnly;
  TzvShareMode ShareMode = TzvShareMode::smShared;
  // Typed requests send this as a signed integer that is cast, so -1 arrives as 4294967295.
  uint32_t Timeout = 0;
  // 563 on: the client's cached dictionary.
  bool HasGuid = false;
  TzvGuid Guid{};
  int32_t CurrentID = 0;
  // 564 on.
  bool HasIndex = false;
  TzvString IndexName;
  // Generations below 564 leave -1 and an empty index name, and these are what CursorOpen then
  // receives.
  int32_t IndexID = -1;
  TzvCursorOpenOptions Options;
  uint32_t FltTimeout = zvchCoDefaultFilterTimeout;
  // 565: the client's cached first record.
  bool Cached = false;
  TzvRecordCacheInfo CacheInfo{};
  TzvMarkedBlobsByBlobIdx MarkedBlobs;
  TzvBlobNrs KnownBlobNrs;
};

// Only the low byte counts, so 0x0102 is read as 2. The range test must precede the cast, as later
// code relies on holding a declared mode.
TzvOpenMode zvchCoOpenModeOf(int32_t aValue) {
  const int32_t low = aValue & 0xFF;
  if (low > static_cast<int32_t>(TzvOpenMode::omNone)) TzvRequestView::RaiseInvalid();
  return static_cast<TzvOpenMode>(low);
}

// Same rule as for the open mode: the higher bytes are ignored and a low byte above smShareRead is
// refused.
TzvShareMode zvchCoShareModeOf(int32_t aValue) {
  const int32_t low = aValue & 0xFF;
  if (low > static_cast<int32_t>(TzvShareMode::smShareRead)) TzvRequestView::RaiseInvalid();
  return static_cast<TzvShareMode>(low);
}

const char16_t* zvchCoOpenModeName(TzvOpenMode aMode) noexcept {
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

const char16_t* zvchCoShareModeName(TzvShareMode aMode) noexcept {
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

// Builds the log text by walking the table, so names appear in table order and not in bit order.
// No option set gives an empty text; a new option shows up in the log only once it is added to the
// table.
TzvString zvchCoOptionNames(TzvCursorOpenOptions aOptions) {
  static constexpr struct {
    TzvCursorOpenOption Option;
    const char16_t* Name;
  } names[] = {{TzvCursorOpenOption::cooRequestMultipartRecordGet, u"cooRequestMultipartRecordGet"},
               {TzvCursorOpenOption::cooRecordGetFollowedByGetBookmark, u"cooRecordGetFollowedByGetBookmark"},
               {TzvCursorOpenOption::cooFlipOrder, u"cooFlipOrder"}};
  TzvString text;
  for (const auto& n : names) {
    if (!aOptions.Contains(n.Option)) continue;
    if (!text.empty()) text += u",";
    text += n.Name;
  }
  return text;
}

// The typed request of 562-565 after the database ID; aGeneration 2..5.
void zvchCoReadTyped(TzvRequestReader& aReader, int32_t aGeneration, TzvchCursorOpenRequest& aRequest) {
  // Each generation appends fields to the one before, so the reads are sequential and stop at the
  // first return that applies. Fields not reached keep their defaults, and the Has flags and
  // Cached tell the shared body which parts were sent.
  aRequest.TableName = aReader.ReadString();
  aRequest.Password = aReader.ReadWideString();
  aRequest.OpenMode = zvchCoOpenModeOf(aReader.ReadInteger());
  aRequest.ShareMode = zvchCoShareModeOf(aReader.ReadInteger());
  aRequest.Timeout = static_cast<uint32_t>(aReader.ReadInteger());
  if (aGeneration < 3) return;
  aRequest.HasGuid = true;
  aRequest.Guid = aReader.ReadGuid();
  aRequest.CurrentID = aReader.ReadInteger();
  if (aGeneration < 4) return;
  aRequest.HasIndex = true;
  aRequest.IndexName = aReader.ReadString();
  aRequest.IndexID = aReader.ReadInteger();
  // Keeps the three low bits and drops the rest without an error: 0x0D becomes 0x05.
  aRequest.Options = TzvCursorOpenOptions::FromBits(static_cast<uint8_t>(aReader.ReadInteger() & 0x07));
  // Read as 64 bits so that the full unsigned 32-bit range can be sent: 4294967295 is accepted,
  // while -1 and 4294967296 are refused.
  const int64_t fltTimeout = aReader.ReadInt64();
  if (fltTimeout < 0 || fltTimeout > static_cast<int64_t>(UINT32_MAX))
    throw EzvBaseException(zvrcInvalidParameter, u"Filter time-out out of range");
  aRequest.FltTimeout = static_cast<uint32_t>(fltTimeout);
  if (aGeneration < 5) return;
  aRequest.Cached = true;
  rciRead(aRequest.CacheInfo, aReader);
  mbbbiRead(aRequest.MarkedBlobs, aReader);
  bnsRead(aRequest.KnownBlobNrs, aReader);
}

// Frees the cursor of a failed open; an exception from the destruction is converted and otherwise ignored.
void zvchCoFreeCursor(TzvAbstractCursor*& aCursor) noexcept {
  // Callable with no cursor. The caller's pointer is cleared even if Free throws, so the code
  // after a failure can test it for null.
  if (aCursor == nullptr) return;
  try {
    aCursor->Free();
  } catch (...) {
    ConvertException(std::current_exception(), nullptr, nullptr, zvchCoFreeConvertVersion);
  }
  aCursor = nullptr;
}

} // namespace

// The shared body of the five generations.
static void zvchCursorOpen(TzvServerCommandHandler& aHandler, TzvDataMessage* aMessage,
                           const TzvchCursorOpenRequest& aRequest) {
  // A working copy, because the known BLOB numbers may be cleared below and the reply keeps
  // pointers into the lists. It therefore has to live until the reply has been sent.
  TzvchCursorOpenRequest request = aRequest;
  const bool logOn = aHandler.RequestLogOn();
  // The table password is deliberately absent from these lines; keep it out when adding fields.
  if (logOn) {
    TzvStringList lines;
    lines.Add(TzvString(zvstMessageName(aMessage->dmMsg)));
    lines.Add(zvFormat(u"  SessionID         [%s]", {aHandler.SessionIDText(aMessage->dmSessionID)}));
    lines.Add(zvFormat(u"  DBaseID           [%s]",
                       {aHandler.DatabaseIDText(aMessage->dmSessionID, request.DatabaseID)}));
    lines.Add(zvFormat(u"  TableName         [%s]", {request.TableName}));
    lines.Add(zvFormat(u"  OpenMode          [%s]", {zvchCoOpenModeName(request.OpenMode)}));
    lines.Add(zvFormat(u"  ShareMode         [%s]", {zvchCoShareModeName(request.ShareMode)}));
    lines.Add(zvFormat(u"  Timeout           [%d]", {request.Timeout}));
    if (request.HasGuid) {
      lines.Add(zvFormat(u"  Guid              [%s]", {zvGuidToString(request.Guid)}));
      lines.Add(zvFormat(u"  CurrentID         [%d]", {request.CurrentID}));
    }
    if (request.HasIndex) {
      lines.Add(zvFormat(u"  IndexName         [%s]", {request.IndexName}));
      lines.Add(zvFormat(u"  IndexID           [%d]", {request.IndexID}));
      lines.Add(zvFormat(u"  Options           [%s]", {zvchCoOptionNames(request.Options)}));
      lines.Add(zvFormat(u"  FltTimeout        [%d]", {static_cast<int64_t>(request.FltTimeout)}));
    }
    aHandler.LogLines(lines);
    if (request.Cached) aHandler.LogCacheInfo(u"  ", request.CacheInfo);
  }

  TzvAbstractDatabase* database = nullptr;
  TzvResult result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, request.DatabaseID, database);
  TzvAbstractCursor* cursor = nullptr;
  if (result == 0)
    result = database->CursorOpen(cursor, request.TableName, request.Password, request.OpenMode, request.ShareMode,
                                  request.Timeout, request.IndexName, request.IndexID, database->ExplicitAllowSystem(),
                                  request.Options, request.FltTimeout, nullptr);
  // Whatever a failed open left in the pointer is not used, so the clean-up further down only ever
  // frees a cursor from a successful open.
  if (result != 0) cursor = nullptr;

  TzvMemoryStream stream;
  int32_t indexID = -1;
  bool dictionarySent = false;
  int64_t autoInc = -1;
  if (result == 0 && cursor != nullptr) {
    try {
      TzvWriter writer(stream);
      // The client reads the parts in this order: cursor ID, index ID, the flag for the dictionary
      // (563 on), the auto-increment value (564 on) and last the dictionary, if sent.
      writer.WriteInteger(static_cast<int32_t>(cursor->RemoteID()));
      result = cursor->GetIndexID(indexID);
      if (result == 0) {
        writer.WriteInteger(indexID);
        TzvDataDictionary* dictionary = cursor->Dictionary();
        // 561 and 562 send no cached dictionary, so they get it each time and without a flag in
        // front.
        dictionarySent = true;
        if (request.HasGuid) {
          // Both GUID and CurrentID must match for the client's copy to be kept: the same GUID
          // with 7 at the client and 8 here sends it again. A missing dictionary counts as
          // outdated, which leads to the exception below.
          dictionarySent = dictionary == nullptr || !zvSameGuid(dictionary->Guid(), request.Guid) ||
                           dictionary->CurrentID() != request.CurrentID;
          writer.WriteBoolean(dictionarySent);
        }
        if (request.HasIndex) {
          uint32_t value = 0;
          // A failing AutoIncGet does not fail the open; the client gets -1. The value is widened
          // to 64 bits, so no real 32-bit value can be mistaken for it.
          autoInc = cursor->AutoIncGet(value, false) == 0 ? static_cast<int64_t>(value) : -1;
          writer.WriteInteger(autoInc);
        }
        if (dictionarySent) {
          // Thrown inside the try block, so it becomes a result code and the new cursor is freed
          // like after any other failure.
          if (dictionary == nullptr) throw EzvBaseException(zvrcInvalidHandle, u"Cursor without a data dictionary");
          // The dictionary is written in the form for the client's version; without a session the
          // default version is used.
          TzvAbstractSession* session = database->Session();
          dictionary->WriteToWriter(writer, session != nullptr ? session->ClientVersion() : zvcSessionDefaultVersion);
        }
      }
      // The flush must happen before the stream size is taken below, or buffered data would be
      // missing. Inside the try block, a failure here is handled like any other write failure.
      writer.FlushBuffer();
    } catch (...) {
      result = ConvertException(std::current_exception(), aHandler.EventLog(), &aHandler, database->MinVersion());
    }
  }
  // Covers both a result from GetIndexID and a converted exception. Emptying the stream keeps a
  // partly written answer from going out, and freeing the cursor matters because the client never
  // learns its ID.
  if (result != 0) {
    stream.SetSize(0);
    zvchCoFreeCursor(cursor);
  }

  // LogResult stands before the cursor test so that failures are logged too; only the details need
  // a cursor.
  if (logOn && aHandler.LogResult(result) && cursor != nullptr) {
    TzvStringList lines;
    lines.Add(zvFormat(u"  CursorID          [%s]", {aHandler.CursorIDText(aMessage->dmSessionID, cursor->RemoteID())}));
    lines.Add(zvFormat(u"  IndexID           [%d]", {indexID}));
    if (request.HasGuid && dictionarySent && cursor->Dictionary() != nullptr) {
      lines.Add(zvFormat(u"  Guid              [%s]", {zvGuidToString(cursor->Dictionary()->Guid())}));
      lines.Add(zvFormat(u"  CurrentID         [%d]", {cursor->Dictionary()->CurrentID()}));
    }
    if (request.HasIndex) lines.Add(zvFormat(u"  AutoInc           [%d]", {autoInc}));
    aHandler.LogLines(lines);
    if (request.Cached) {
      if (!request.MarkedBlobs.empty()) aHandler.LogMarkedBlobs(u"  ", cursor, request.MarkedBlobs);
      aHandler.LogBlobNrs(u"  ", static_cast<int32_t>(request.KnownBlobNrs.size()), request.KnownBlobNrs.data());
    }
  }

  const auto size = static_cast<uint32_t>(stream.Size());
  // A failure takes the plain reply even if the client asked for multipart, and its data is null
  // since the stream was emptied.
  if (result != 0 || !request.Options.Contains(TzvCursorOpenOption::cooRequestMultipartRecordGet)) {
    TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), size > 0 ? stream.Memory() : nullptr,
                            static_cast<int32_t>(size));
    return;
  }

  // The open with its first record: the open reply is the first part, then the follow-up reads of mode 5.
  TzvRecordReply reply;
  InitRecordReply(reply, &aHandler);
  // The cursor was just created here, so it is set directly instead of being looked up by ID as in
  // the other record replies.
  reply.rrCursor = cursor;
  reply.rrResult = 0;
  reply.rrLockType = TzvLockType::zvltNoLock;
  if (request.Cached) {
    reply.rrCacheInfo = request.CacheInfo;
    reply.rrMarkedBlobs = &request.MarkedBlobs;
    if (dictionarySent) {
      // The client's cached record cannot be trusted with an outdated dictionary.
      reply.rrCacheInfo.rciRefNr = 0;
      request.KnownBlobNrs.clear();
    }
    // Count and pointer are taken only after the possible clear above; taken earlier, they would
    // still describe the dropped numbers.
    reply.rrKnownBlobCount = static_cast<int32_t>(request.KnownBlobNrs.size());
    reply.rrKnownBlobNrs = request.KnownBlobNrs.empty() ? nullptr : request.KnownBlobNrs.data();
  }
  uint32_t bookmarkSize = 0;
  if (request.Options.Contains(TzvCursorOpenOption::cooRecordGetFollowedByGetBookmark)) {
    const TzvResult r = cursor->sbcGetBookmarkSize(bookmarkSize);
    // A cursor that cannot tell its bookmark size costs the client only the bookmark; the open and
    // the first record still go out.
    if (r != 0) bookmarkSize = 0;
  }
  // The open answer is the main part with its exact size, and the record length and bookmark size
  // describe the follow-up parts. The setup has to come first, as DataPtr is the target of the
  // copy below.
  SetupRecordReply(reply, 5, size, cursor->RecordLength(), bookmarkSize,
                   request.Options.Contains(TzvCursorOpenOption::cooFlipOrder));
  if (size > 0) std::memcpy(reply.DataPtr(), stream.Memory(), size);
  SendRecordReply(reply, aMessage->dmMsg);
}

// The packed request carries no password, dictionary, index or cache fields, so the Has flags and
// Cached keep their false defaults and the shared body writes the shortest answer form.
void TzvServerCommandHandler::DatabaseCursorOpen(TzvDataMessage* aMessage) {
  const TzvRequestView view(aMessage);
  TzvchCursorOpenRequest request;
  request.DatabaseID = view.BaseID(0);
  request.TableName = view.ShortString(zvchCoTableNameAt);
  request.OpenMode = zvchCoOpenModeOf(view.Byte(zvchCoOpenModeAt));
  request.ShareMode = zvchCoShareModeOf(view.Byte(zvchCoShareModeAt));
  request.Timeout = view.Cardinal(zvchCoTimeoutAt);
  zvchCursorOpen(*this, aMessage, request);
}

static void zvchCursorOpenTyped(TzvServerCommandHandler& aHandler, TzvDataMessage* aMessage, int32_t aGeneration) {
  TzvchCursorOpenRequest request;
  {
    // The reader exists only for the parsing; its scope ends before the cursor is opened.
    TzvRequestReader reader(aMessage);
    request.DatabaseID = static_cast<TzvBaseID>(reader.ReadInteger());
    zvchCoReadTyped(reader, aGeneration, request);
  }
  zvchCursorOpen(aHandler, aMessage, request);
}

// The number passed is the generation that decides how far the request is read: 2 stops after the
// time-out, 3 adds the dictionary, 4 the index and options, 5 the cached record.
void TzvServerCommandHandler::DatabaseCursorOpen2(TzvDataMessage* aMessage) { zvchCursorOpenTyped(*this, aMessage, 2); }
void TzvServerCommandHandler::DatabaseCursorOpen3(TzvDataMessage* aMessage) { zvchCursorOpenTyped(*this, aMessage, 3); }
void TzvServerCommandHandler::DatabaseCursorOpen4(TzvDataMessage* aMessage) { zvchCursorOpenTyped(*this, aMessage, 4); }
void TzvServerCommandHandler::DatabaseCursorOpenCached(TzvDataMessage* aMessage) {
  zvchCursorOpenTyped(*this, aMessage, 5);
}
