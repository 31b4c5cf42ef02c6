// Handlers of the database block that run transactions and create, alter, inspect and delete tables (513-550, 625,
// 626 and the second generation 1810-1829).
//
// Three request shapes: the first generation is packed (database ID at 0, first name at 4, second name at 260, index
// ID at 516; names are short strings widened through the system code page) and carries no table password, so the
// engine gets the empty one; 514, 529, 532, 533, 539-542, 548, 625 and 626 are typed from the start and carry the
// password; the second generation is typed with the password after the table name. Maintenance (pack, index rebuild,
// restructure, backup, checksum verification, recovery) starts a server task: the reply's four bytes carry the task's
// ID, zeros on failure. Passwords, dictionaries, descriptors, mapping lists and stream contents are never logged.
#include <algorithm>
#include <memory>
#include <vector>

#include "zvchCommandHandler.h"
#include "zvllConst.h"
#include "zvllConvertException.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllSysUtils.h"
#include "zvllTransport.h"
#include "zvllUtils.h"
#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdRestructureDescriptors.h"
#include "zvsdStatement.h"

namespace {

// First-generation packed layout.
constexpr intptr_t zvchDtDatabaseAt = 0;
// Each name slot is 256 bytes wide (260 - 4 and 516 - 260), which is exactly a short string's
// length byte plus up to 255 characters. The offsets are part of the wire format, so none can move
// without breaking clients that send the packed form.
constexpr intptr_t zvchDtFirstNameAt = 4;
constexpr intptr_t zvchDtSecondNameAt = 260;
constexpr intptr_t zvchDtIndexIDAt = 516;
// 513.
constexpr intptr_t zvchDtFailSafeAt = 4;
// This layout shares offset 4 with the first-name slot above, but the two belong to different
// requests. The flags stand at 4 and 5, so each takes one byte.
constexpr intptr_t zvchDtSnapshotAt = 5;

// 626 copies the stream's bytes in chunks of this size.
constexpr int32_t zvchDtStreamChunk = 1024 * 1024;

// Dictionaries, descriptors and mapper descriptions a request creates end through Free (which tells weak
// references watching them), on every path.
struct TzvchDtFree {
  // Must not let an exception out: the smart pointer calls this during scope exit, possibly while
  // another exception unwinds, and a throw through noexcept would terminate the process.
  void operator()(TzvObject* aObject) const noexcept {
    try {
      if (aObject != nullptr) aObject->Free();
    } catch (...) {
      // A refused destruction leaves the object alive; nothing else can be done here.
    }
  }
};
// Sole owner of an object made for one request. Handlers lend it to the engine through get() and
// it is freed when the handler returns, including when a later read throws. T must derive from
// TzvObject, because the deleter takes that type.
template <class T> using TzvchDtOwned = std::unique_ptr<T, TzvchDtFree>;

// Wraps the new object at once, so no raw pointer exists between its construction and the first
// read that could throw.
template <class T> TzvchDtOwned<T> zvchDtNew() {
  return TzvchDtOwned<T>(new T());
}

const char16_t* zvchDtBool(bool aValue) noexcept {
  return aValue ? u"True" : u"False";
}

// Used for log text only. The switch has no default label, so compilers can warn when an
// enumerator is added without a name here; a value outside the enumeration falls through to "?".
const char16_t* zvchDtScopeName(TzvTableScope aScope) noexcept {
  switch (aScope) {
  case TzvTableScope::tsPersistent:
    return u"tsPersistent";
  case TzvTableScope::tsTempGlobal:
    return u"tsTempGlobal";
  case TzvTableScope::tsTempDatabase:
    return u"tsTempDatabase";
  case TzvTableScope::tsTempUnnamed:
    return u"tsTempUnnamed";
  }
  return u"?";
}

// Checks the wire integer before the cast, so the engine is not handed a scope outside the
// enumeration. The upper bound is tsTempUnnamed, which therefore has to stay the last enumerator:
// one added after it would be refused here. The cast relies on RaiseInvalid not returning.
TzvTableScope zvchDtScopeOf(int32_t aValue) {
  if (aValue < 0 || aValue > static_cast<int32_t>(TzvTableScope::tsTempUnnamed)) TzvRequestView::RaiseInvalid();
  return static_cast<TzvTableScope>(aValue);
}

// Optional values are detected by the tag of the next value, which is not consumed.
bool zvchDtIsIntegerTag(TzvValueType aType) noexcept {
  // All four widths count, because the tag tells how the number was stored and not what it means.
  // Testing for vaInt32 alone would miss a small scope value stored as vaInt8 and make the caller
  // take it for the next field.
  return aType == TzvValueType::vaInt8 || aType == TzvValueType::vaInt16 || aType == TzvValueType::vaInt32 ||
         aType == TzvValueType::vaInt64;
}

// Accepts the string encodings a client may pick for a password or a name. A missing tag here
// would make an optional password look absent, and the database ID would then be read from the
// password's place.
bool zvchDtIsStringTag(TzvValueType aType) noexcept {
  return aType == TzvValueType::vaString || aType == TzvValueType::vaLString || aType == TzvValueType::vaWString ||
         aType == TzvValueType::vaUTF8String;
}

// Pads the caption so that the bracketed values line up in the log. "Raw" gives "  Raw" with 5
// characters, 15 blanks bring it to 20, and the value follows as "[True]". A caption longer than
// 18 characters is not cut; its value just starts further right.
TzvString zvchDtLine(const char16_t* aCaption, const TzvString& aValue) {
  TzvString line = u"  ";
  line += aCaption;
  while (line.size() < 20)
    line += u' ';
  return zvFormat(u"%s[%s]", {line, aValue});
}

TzvString zvchDtIntLine(const char16_t* aCaption, int64_t aValue) {
  return zvchDtLine(aCaption, zvFormat(u"%d", {aValue}));
}

// Hexadecimal variant for IDs, used for the task ID and the backup's target database ID; plain
// numbers such as the index ID go through zvchDtIntLine.
TzvString zvchDtHexLine(const char16_t* aCaption, uint32_t aValue) {
  return zvchDtLine(aCaption, zvFormat(u"%x", {aValue}));
}

// The task info's ID as the four reply bytes (zeros without a task).
void zvchDtTaskReply(uint8_t (&aReply)[4], TzvResult aResult, TzvAbstractTaskInfo* aTask) {
  // Writes nothing on failure or without a task, so the caller must hand in a buffer already
  // filled with zeros. Otherwise stray stack bytes would travel as a task ID.
  if (aResult == 0 && aTask != nullptr) zvWriteUInt32LE(aReply, aTask->RemoteID());
}

// A request naming one table: the first generation packs the database and the table name at fixed places (no
// password); the second writes the database, the name and the password as typed values.
void zvchDtReadTableRequest(TzvDataMessage* aMessage, bool aTyped, TzvBaseID& aDatabaseID, TzvString& aTableName,
                            TzvString& aPassword) {
  // The packed branch leaves aPassword untouched, so callers have to pass an empty string for the
  // engine to receive an empty password.
  if (!aTyped) {
    const TzvRequestView request(aMessage);
    aDatabaseID = request.BaseID(zvchDtDatabaseAt);
    aTableName = request.ShortString(zvchDtFirstNameAt);
  } else {
    // The reader is sequential: these three reads must stay in wire order, and each has to happen
    // even if its value were not needed, or the next one would decode the wrong field.
    TzvDataMessageReader reader(aMessage);
    aDatabaseID = static_cast<TzvBaseID>(reader.ReadInteger());
    aTableName = reader.ReadString();
    aPassword = reader.ReadWideString();
  }
}

// Gives the version in which dictionaries are serialized for this client. A database without a
// session falls back to the default version, so callers need no null check of their own.
int32_t zvchDtClientVersion(TzvAbstractDatabase* aDatabase) {
  TzvAbstractSession* session = aDatabase->Session();
  return session != nullptr ? session->ClientVersion() : zvcSessionDefaultVersion;
}

// Writes the names as a name list: list start, one String per name, list end.
void zvchDtWriteNames(TzvWriter& aWriter, const TzvStringList& aNames) {
  // An empty list still gets its start and end marks, so the reply is not zero bytes long and the
  // client can tell "no names" from "no data".
  aWriter.WriteListBegin();
  for (int32_t i = 0; i < aNames.Count(); ++i)
    aWriter.WriteString(aNames.Get(i));
  aWriter.WriteListEnd();
}

// A request naming one index of a table: the packed form (its id aPackedMsg; no password) or the typed form
// (database, table, password, index name, index number).
void zvchDtReadIndexRequest(TzvDataMessage* aMessage, TzvMsgID aPackedMsg, TzvBaseID& aDatabaseID,
                            TzvString& aTableName, TzvString& aPassword, TzvString& aIndexName, int32_t& aIndexID) {
  // The caller passes the ID of its own packed request, which lets index rebuild and index drop
  // share this reader. A message with another ID is decoded as typed, so a handler must only be
  // given the two forms of its request.
  if (aMessage->dmMsg == aPackedMsg) {
    const TzvRequestView request(aMessage);
    aDatabaseID = request.BaseID(zvchDtDatabaseAt);
    aTableName = request.ShortString(zvchDtFirstNameAt);
    aIndexName = request.ShortString(zvchDtSecondNameAt);
    aIndexID = request.Integer(zvchDtIndexIDAt);
  } else {
    // Here the index name follows the password, whereas the packed form puts it directly after the
    // table name. Both the name and the number are handed on without checking that they agree.
    TzvDataMessageReader reader(aMessage);
    aDatabaseID = static_cast<TzvBaseID>(reader.ReadInteger());
    aTableName = reader.ReadString();
    aPassword = reader.ReadWideString();
    aIndexName = reader.ReadString();
    aIndexID = reader.ReadInteger();
  }
}

} // namespace

// ---- shared steps --------------------------------------------------------------------------------------------------

TzvResult TzvServerCommandHandler::DatabaseLookup(TzvDataMessage* aMessage, TzvBaseID aDatabaseID,
                                                  TzvAbstractDatabase*& aDatabase) {
  // Cleared first so that a caller holds null, not a stale pointer, when the lookup fails.
  // Handlers must test the result before they use the database. The lookup is given the session ID
  // of the message along with the database ID.
  aDatabase = nullptr;
  return TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, aDatabaseID, aDatabase);
}

// The blanks are set by hand to the same 20-character column that zvchDtLine pads to: 2 for the
// indent, 7 for the caption and 11 blanks. Change both together.
TzvString TzvServerCommandHandler::DatabaseLine(TzvSessionID aSessionID, TzvBaseID aDatabaseID) {
  return zvFormat(u"  DBaseID           [%s]", {DatabaseIDText(aSessionID, aDatabaseID)});
}

void TzvServerCommandHandler::LogDatabaseRequest(TzvDataMessage* aMessage, TzvBaseID aDatabaseID,
                                                 std::initializer_list<TzvString> aLines) {
  // Builds the common head (message name, session, database), appends the caller's lines and hands
  // the whole list over in one call. The name comes from the message ID, so a handler that serves
  // several requests logs the one really received. Callers must leave passwords out of aLines.
  TzvStringList lines;
  lines.Add(TzvString(zvstMessageName(aMessage->dmMsg)));
  lines.Add(SessionLine(aMessage->dmSessionID));
  lines.Add(DatabaseLine(aMessage->dmSessionID, aDatabaseID));
  for (const TzvString& line : aLines)
    lines.Add(line);
  LogLines(lines);
}

// ---- transactions --------------------------------------------------------------------------------------------------

void TzvServerCommandHandler::DatabaseTransactionStart(TzvDataMessage* aMessage) {
  // The basic pattern of these handlers: decode the request completely, log it, look up the
  // database, call the engine only if that worked, then log and send the result. Logging before
  // the lookup means that a request with an unknown database ID still shows up in the log.
  const TzvRequestView request(aMessage);
  const TzvBaseID databaseID = request.BaseID(zvchDtDatabaseAt);
  const bool failSafe = request.Boolean(zvchDtFailSafeAt);
  const bool snapshot = request.Boolean(zvchDtSnapshotAt);
  // Read once and kept, so that the request and its result are either both logged or both left
  // out, even if the setting changes while the engine works.
  const bool logOn = RequestLogOn();
  if (logOn)
    LogDatabaseRequest(aMessage, databaseID,
                       {zvchDtLine(u"FailSafe", zvchDtBool(failSafe)), zvchDtLine(u"Snapshot", zvchDtBool(snapshot))});
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  if (result == 0) result = database->TransactionStart(failSafe, snapshot);
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

void TzvServerCommandHandler::DatabaseTransactionStartWith(TzvDataMessage* aMessage) {
  // The variable-length cursor list comes last in the message. Its IDs are turned into cursor
  // pointers first, and only a fully resolved list reaches the database lookup and the engine.
  TzvDataMessageReader reader(aMessage);
  const auto databaseID = static_cast<TzvBaseID>(reader.ReadInteger());
  const bool failSafe = reader.ReadBoolean();
  const bool snapshot = reader.ReadBoolean();
  const int32_t count = reader.ReadInteger();
  // A negative count would skip the loop and look like an empty list, so it is refused as
  // malformed. Zero is accepted and hands the engine an empty cursor list.
  if (count < 0) TzvRequestView::RaiseInvalid();
  // Each cursor resolves as it is read; the first failure ends the request before anything is logged or started.
  // The list grows only with cursors actually present.
  std::vector<TzvAbstractCursor*> cursors;
  // Kept in step with cursors, one ID per resolved cursor, because the log needs the IDs while the
  // engine needs the pointers.
  std::vector<TzvBaseID> cursorIDs;
  TzvResult result = 0;
  // The result is part of the loop condition, so reading stops at the first bad cursor. With three
  // IDs and the second unknown, the third is left unread and the client gets the second one's
  // error.
  for (int32_t i = 0; i < count && result == 0; ++i) {
    const auto cursorID = static_cast<TzvBaseID>(reader.ReadInteger());
    TzvAbstractCursor* cursor = nullptr;
    result = TzvAbstractServerObject::LookupByID(aMessage->dmSessionID, cursorID, cursor);
    if (result == 0) {
      // Cursors are added in request order and without looking for duplicates: an ID sent twice is
      // passed to the engine twice.
      cursors.push_back(cursor);
      cursorIDs.push_back(cursorID);
    }
  }
  if (result != 0) {
    // The reply has to be sent before leaving, since this path skips the one at the end and the
    // client would otherwise get no answer to its request.
    TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
    return;
  }
  const bool logOn = RequestLogOn();
  if (logOn) {
    LogDatabaseRequest(aMessage, databaseID,
                       {zvchDtLine(u"FailSafe", zvchDtBool(failSafe)), zvchDtLine(u"Snapshot", zvchDtBool(snapshot))});
    LogCursorIDs(TzvString(), aMessage->dmSessionID, cursorIDs);
  }
  TzvAbstractDatabase* database = nullptr;
  result = DatabaseLookup(aMessage, databaseID, database);
  if (result == 0) result = database->TransactionStartWith(failSafe, snapshot, cursors);
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

void TzvServerCommandHandler::DatabaseTransactionOperation(TzvDataMessage* aMessage) {
  // Serves commit, rollback, corrupted and get-level, which share a request holding just the
  // database ID. The message ID selects the engine call, and also decides whether the reply
  // carries data.
  const TzvRequestView request(aMessage);
  const TzvBaseID databaseID = request.BaseID(zvchDtDatabaseAt);
  const bool logOn = RequestLogOn();
  if (logOn) LogDatabaseRequest(aMessage, databaseID, {});
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  uint8_t reply[4] = {0, 0, 0, 0};
  int32_t level = 0;
  if (result == 0) {
    switch (aMessage->dmMsg) {
    case zvnmDatabaseTransactionCommit:
      result = database->TransactionCommit();
      break;
    case zvnmDatabaseTransactionRollback:
      result = database->TransactionRollback();
      break;
    case zvnmDatabaseTransactionCorrupted:
      result = database->TransactionCorrupted();
      break;
    // Get-level is the default branch, so any message ID routed here without a case of its own
    // would be answered as a level query, but without the four reply bytes.
    default:
      result = database->TransactionGetLevel(level);
      if (result == 0) zvWriteUInt32LE(reply, static_cast<uint32_t>(level));
      break;
    }
  }
  // The reply's shape depends on the request and not on its outcome: get-level sends four bytes
  // even after a failure, then holding zeros, while the other three send none.
  const bool getLevel = aMessage->dmMsg == zvnmDatabaseTransactionGetLevel;
  // LogResult runs whenever logging is on; its return value decides whether the detail line
  // follows. The order of the conditions matters, because testing getLevel first would leave the
  // other requests' results out of the log.
  if (logOn && LogResult(result) && getLevel) LogLine(zvchDtIntLine(u"TransLvl", level));
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), getLevel ? reply : nullptr, getLevel ? 4 : 0);
}

// ---- table build and maintenance -----------------------------------------------------------------------------------

void TzvServerCommandHandler::DatabaseTableBuild(TzvDataMessage* aMessage) {
  // Two layouts share this request. After the overwrite flag, newer clients insert a scope and a
  // password before the table name; the handler tells them apart by the type of the next value.
  TzvDataMessageReader reader(aMessage);
  const auto databaseID = static_cast<TzvBaseID>(reader.ReadInteger());
  const bool overwrite = reader.ReadBoolean();
  TzvTableScope scope = TzvTableScope::tsPersistent;
  TzvString password;
  // An integer tag can only be the scope, because the table name is a string. With it, scope and
  // password are read as a pair; without it, the table is built as tsPersistent with an empty
  // password and the next value is already the table name.
  if (zvchDtIsIntegerTag(reader.NextValue())) {
    scope = zvchDtScopeOf(reader.ReadInteger());
    password = reader.ReadWideString();
  }
  const TzvString tableName = reader.ReadString();
  auto dictionary = zvchDtNew<TzvDataDictionary>();
  // The dictionary is the last part of the message and is read before the database lookup, so a
  // malformed one ends the request before the engine is involved; its owner frees the half-filled
  // object.
  dictionary->ReadFromReader(reader);
  const bool logOn = RequestLogOn();
  if (logOn)
    LogDatabaseRequest(aMessage, databaseID,
                       {zvchDtLine(u"TableScope", zvchDtScopeName(scope)),
                        zvchDtLine(u"Overwrite", zvchDtBool(overwrite)), zvchDtLine(u"TableName", tableName)});
  TzvAbstractDatabase* database = nullptr;
  // The engine call below also takes the database's own ExplicitAllowSystem setting, which makes
  // the lookup a precondition for evaluating the arguments and not just for the call.
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  if (result == 0)
    result =
        database->TableBuild(overwrite, tableName, password, dictionary.get(), scope, database->ExplicitAllowSystem());
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

// The maintenance task requests: the reply's four bytes are zero-filled first and carry the task's ID on success.
void TzvServerCommandHandler::DatabaseTaskReply(TzvDataMessage* aMessage, TzvResult aResult,
                                                TzvAbstractTaskInfo* aTask) {
  // Common ending of the maintenance requests. The four bytes are sent in every case, so clients
  // can read a fixed-size reply. For a task with ID 0x2A that started successfully the log shows
  // 2a, and the reply holds the same number as an unsigned 32-bit value.
  uint8_t reply[4] = {0, 0, 0, 0};
  zvchDtTaskReply(reply, aResult, aTask);
  // Asks for the log setting again, since callers do not pass theirs. The task is tested for null
  // even after a success, because it is the engine that fills in the pointer.
  if (RequestLogOn() && LogResult(aResult) && aTask != nullptr) LogLine(zvchDtHexLine(u"TaskID", aTask->RemoteID()));
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(aResult), reply, sizeof(reply));
}

void TzvServerCommandHandler::DatabaseTablePack(TzvDataMessage* aMessage) {
  TzvBaseID databaseID = 0;
  TzvString tableName, password;
  // Every ID other than the first-generation pack counts as typed. The password stays empty for
  // the packed form, so both generations can share the one engine call below.
  zvchDtReadTableRequest(aMessage, aMessage->dmMsg != zvnmDatabaseTablePack, databaseID, tableName, password);
  if (RequestLogOn()) LogDatabaseRequest(aMessage, databaseID, {zvchDtLine(u"TableName", tableName)});
  TzvAbstractDatabase* database = nullptr;
  // Starts as null so that a failed lookup, which skips the engine call, leads to a reply of zeros
  // instead of an undefined task ID.
  TzvAbstractTaskInfo* task = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  if (result == 0) result = database->TablePack(tableName, password, task);
  DatabaseTaskReply(aMessage, result, task);
}

void TzvServerCommandHandler::DatabaseTableRebuildIndex(TzvDataMessage* aMessage) {
  TzvBaseID databaseID = 0;
  TzvString tableName, password, indexName;
  int32_t indexID = 0;
  // The second argument names the packed form of this very request; passing another handler's ID
  // would send packed bytes to the typed reader.
  zvchDtReadIndexRequest(aMessage, zvnmDatabaseTableRebuildIndex, databaseID, tableName, password, indexName, indexID);
  if (RequestLogOn())
    LogDatabaseRequest(
        aMessage, databaseID,
        {zvchDtLine(u"TableName", tableName), zvchDtLine(u"IndexName", indexName), zvchDtIntLine(u"IndexID", indexID)});
  TzvAbstractDatabase* database = nullptr;
  TzvAbstractTaskInfo* task = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  if (result == 0) result = database->TableRebuildIndex(tableName, password, indexName, indexID, task);
  DatabaseTaskReply(aMessage, result, task);
}

// 532 sends the new layout's field mappings as "Target=Source" strings in a list; 1812 the whole mapper
// description in its stream form.
void TzvServerCommandHandler::DatabaseTableRestructure(TzvDataMessage* aMessage) {
  // The flag is consulted twice while reading: for the password and for the form of the mappings.
  // Both generations end up with a mapper object, so the engine call is the same for either.
  const bool second = aMessage->dmMsg == zvnmDatabaseTableRestructure2;
  TzvDataMessageReader reader(aMessage);
  const auto databaseID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvString tableName = reader.ReadString();
  TzvString password;
  // Must be read between the table name and the dictionary. For 532 the field is not in the
  // message, and reading it anyway would consume the start of the dictionary.
  if (second) password = reader.ReadWideString();
  auto dictionary = zvchDtNew<TzvDataDictionary>();
  dictionary->ReadFromReader(reader);
  TzvchDtOwned<TzvBaseTableMapperDescriptor> mapper;
  if (second) {
    // The created descriptor passes straight into the owner, which frees it when the handler ends,
    // just like the one built by hand in the other branch.
    mapper.reset(TzvBaseTableMapperDescriptor::CreateFromReader(reader));
  } else {
    mapper = zvchDtNew<TzvBaseTableMapperDescriptor>();
    // A single record mapper collects all pairs of the list. The pointer is used only to add
    // mappings and is not freed here; the handler's ownership covers the table mapper alone.
    auto* records =
        static_cast<TzvRecordMapperDescriptor*>(mapper->AddRecordMapper(&TzvRecordMapperDescriptor::zvClassInfo));
    reader.ReadListBegin();
    while (!reader.EndOfList()) {
      // Split at the first "=": the target before it, the source after it; without one the source is empty.
      const TzvString mapping = reader.ReadString();
      const size_t at = mapping.find(u'=');
      // "NAME=OLD=X" gives the target "NAME" and the source "OLD=X", since only the first sign
      // splits. "NAME" alone gives the target "NAME" and an empty source, and the pair is still
      // added.
      const TzvString target = at == TzvString::npos ? mapping : mapping.substr(0, at);
      const TzvString source = at == TzvString::npos ? TzvString() : mapping.substr(at + 1);
      // The argument order is the reverse of the text: the wire says target first, AddMapping
      // wants the source first. This older form has no field for a data loss action, so every pair
      // gets dlaFail.
      records->AddMapping(source, target, TzvDataLossAction::dlaFail);
    }
    reader.ReadListEnd();
  }
  if (RequestLogOn()) LogDatabaseRequest(aMessage, databaseID, {zvchDtLine(u"TableName", tableName)});
  TzvAbstractDatabase* database = nullptr;
  TzvAbstractTaskInfo* task = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  if (result == 0)
    result = database->TableRestructure(tableName, password, dictionary.get(), mapper.get(),
                                        database->ExplicitAllowSystem(), task);
  DatabaseTaskReply(aMessage, result, task);
}

void TzvServerCommandHandler::DatabaseTableBackup(TzvDataMessage* aMessage) {
  // Two database IDs travel in this request, the source at the start and the target at the end.
  // Both are looked up under the session of the message, so one session must be able to resolve
  // both.
  TzvDataMessageReader reader(aMessage);
  const auto databaseID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvString tableName = reader.ReadString();
  const TzvString password = reader.ReadWideString();
  const auto targetID = static_cast<TzvBaseID>(reader.ReadInteger());
  if (RequestLogOn())
    LogDatabaseRequest(aMessage, databaseID,
                       {zvchDtLine(u"TableName", tableName), zvchDtHexLine(u"TrgDBaseID", targetID)});
  // The source resolves first, then the target.
  TzvAbstractDatabase* database = nullptr;
  TzvAbstractDatabase* target = nullptr;
  TzvAbstractTaskInfo* task = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  // Runs only after the source was found, so if both IDs are bad the client sees the source's
  // error. The engine needs both pointers and is not called unless both lookups succeed.
  if (result == 0) result = DatabaseLookup(aMessage, targetID, target);
  if (result == 0) result = database->TableBackup(tableName, password, target, task);
  DatabaseTaskReply(aMessage, result, task);
}

void TzvServerCommandHandler::DatabaseTableVerifyChecksum(TzvDataMessage* aMessage) {
  // Reads like the other typed maintenance requests, with two flags after the password. It does
  // not end through DatabaseTaskReply, because that would also write the task ID to the log.
  TzvDataMessageReader reader(aMessage);
  const auto databaseID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvString tableName = reader.ReadString();
  const TzvString password = reader.ReadWideString();
  const bool raw = reader.ReadBoolean();
  const bool forceRecheck = reader.ReadBoolean();
  const bool logOn = RequestLogOn();
  if (logOn)
    LogDatabaseRequest(aMessage, databaseID,
                       {zvchDtLine(u"TableName", tableName), zvchDtLine(u"Raw", zvchDtBool(raw)),
                        zvchDtLine(u"ForceRechk", zvchDtBool(forceRecheck))});
  TzvAbstractDatabase* database = nullptr;
  TzvAbstractTaskInfo* task = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  if (result == 0) result = database->TableVerifyChecksum(tableName, password, raw, forceRecheck, task);
  // The task's ID travels but is not logged for this request.
  uint8_t reply[4] = {0, 0, 0, 0};
  // Same reply rule as the other task requests: the ID on success, four zero bytes otherwise.
  zvchDtTaskReply(reply, result, task);
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

void TzvServerCommandHandler::DatabaseTableRecover(TzvDataMessage* aMessage) {
  // Decodes and logs the request like any other, although the outcome is fixed, so that the log
  // shows which table an older client tried to recover.
  const TzvRequestView request(aMessage);
  const TzvBaseID databaseID = request.BaseID(zvchDtDatabaseAt);
  const TzvString tableName = request.ShortString(zvchDtFirstNameAt);
  const bool logOn = RequestLogOn();
  if (logOn) LogDatabaseRequest(aMessage, databaseID, {zvchDtLine(u"TableName", tableName)});
  // Recovery runs only through the second generation; the first never reaches the engine.
  TzvAbstractDatabase* database = nullptr;
  // The lookup comes first on purpose of order: an unknown database ID is reported with its own
  // error, and only a valid one gets the "not supported" answer. The reply has no data, unlike the
  // four task bytes of the second generation.
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  if (result == 0)
    result = zvSetMessage(zvrcCapabilityNotSupported,
                          u"zvnmDatabaseTableRecover is not supported, use zvnmDatabaseTableRecover2 instead");
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

void TzvServerCommandHandler::DatabaseTableRecover2(TzvDataMessage* aMessage) {
  // The typed form adds the password and starts a task, so this handler ends like pack and
  // rebuild, with the task ID in the reply.
  TzvDataMessageReader reader(aMessage);
  const auto databaseID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvString tableName = reader.ReadString();
  const TzvString password = reader.ReadWideString();
  if (RequestLogOn()) LogDatabaseRequest(aMessage, databaseID, {zvchDtLine(u"TableName", tableName)});
  TzvAbstractDatabase* database = nullptr;
  TzvAbstractTaskInfo* task = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  if (result == 0) result = database->TableRecover(tableName, password, task);
  DatabaseTaskReply(aMessage, result, task);
}

// ---- table structure -----------------------------------------------------------------------------------------------

void TzvServerCommandHandler::DatabaseTableAddIndex(TzvDataMessage* aMessage) {
  TzvDataMessageReader reader(aMessage);
  // The password and the new-default flag may stand before the database ID.
  TzvString password;
  bool newDefault = false;
  // A string here can only be the password, since the database ID is an integer. Password and flag
  // come as a pair: if the tag is an integer, neither is present, the password stays empty and the
  // new index is not made the default.
  if (zvchDtIsStringTag(reader.NextValue())) {
    password = reader.ReadWideString();
    newDefault = reader.ReadBoolean();
  }
  const auto databaseID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvString tableName = reader.ReadString();
  // The descriptor is created from the rest of the message without a dictionary around it. It
  // belongs to this handler, is lent to the engine for the call and is freed on return.
  TzvchDtOwned<TzvIndexDescriptor> index(TzvIndexDescriptor::CreateStandaloneFromReader(reader));
  const bool logOn = RequestLogOn();
  if (logOn) LogDatabaseRequest(aMessage, databaseID, {zvchDtLine(u"TableName", tableName)});
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  if (result == 0) result = database->TableAddIndex(tableName, password, index.get(), newDefault);
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

void TzvServerCommandHandler::DatabaseTableAddField(TzvDataMessage* aMessage) {
  TzvDataMessageReader reader(aMessage);
  // The password always comes before the database ID.
  const TzvString password = reader.ReadWideString();
  const auto databaseID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvString tableName = reader.ReadString();
  TzvchDtOwned<TzvFieldDescriptor> field(TzvFieldDescriptor::CreateStandaloneFromReader(reader));
  const bool logOn = RequestLogOn();
  if (logOn) LogDatabaseRequest(aMessage, databaseID, {zvchDtLine(u"TableName", tableName)});
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  if (result == 0) result = database->TableAddField(tableName, password, field.get());
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

void TzvServerCommandHandler::DatabaseTableDropIndex(TzvDataMessage* aMessage) {
  TzvBaseID databaseID = 0;
  TzvString tableName, password, indexName;
  int32_t indexID = 0;
  // Shares its decoding with index rebuild, but runs to completion inside the call: there is no
  // task, and the reply carries only the result.
  zvchDtReadIndexRequest(aMessage, zvnmDatabaseTableDropIndex, databaseID, tableName, password, indexName, indexID);
  const bool logOn = RequestLogOn();
  if (logOn)
    LogDatabaseRequest(
        aMessage, databaseID,
        {zvchDtLine(u"TableName", tableName), zvchDtLine(u"IndexName", indexName), zvchDtIntLine(u"IndexID", indexID)});
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  if (result == 0) result = database->TableDropIndex(tableName, password, indexName, indexID);
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

void TzvServerCommandHandler::DatabaseTableRename(TzvDataMessage* aMessage) {
  TzvBaseID databaseID = 0;
  TzvString oldName, newName, password;
  // The two forms are decoded here and not through the table reader, because there are two names.
  // In the typed form the password comes after both of them, not directly after the first.
  if (aMessage->dmMsg == zvnmDatabaseTableRename) {
    const TzvRequestView request(aMessage);
    databaseID = request.BaseID(zvchDtDatabaseAt);
    oldName = request.ShortString(zvchDtFirstNameAt);
    newName = request.ShortString(zvchDtSecondNameAt);
  } else {
    TzvDataMessageReader reader(aMessage);
    databaseID = static_cast<TzvBaseID>(reader.ReadInteger());
    oldName = reader.ReadString();
    newName = reader.ReadString();
    password = reader.ReadWideString();
  }
  const bool logOn = RequestLogOn();
  if (logOn)
    LogDatabaseRequest(aMessage, databaseID, {zvchDtLine(u"OldName", oldName), zvchDtLine(u"NewName", newName)});
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  if (result == 0) result = database->TableRename(oldName, newName, password);
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

// 536, 537, 1816, 1817: the table name (and in the second generation the password), no reply data.
void TzvServerCommandHandler::DatabaseTableDelete(TzvDataMessage* aMessage) {
  // One handler for delete and empty in both generations. The ID is needed twice, first to pick
  // the request form and then to pick the operation, and the two choices are independent.
  const TzvMsgID id = aMessage->dmMsg;
  TzvBaseID databaseID = 0;
  TzvString tableName, password;
  zvchDtReadTableRequest(aMessage, id != zvnmDatabaseTableDelete && id != zvnmDatabaseTableEmpty, databaseID, tableName, password);
  const bool logOn = RequestLogOn();
  if (logOn) LogDatabaseRequest(aMessage, databaseID, {zvchDtLine(u"TableName", tableName)});
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  if (result == 0) {
    // Only the two empty requests are tested for; any other ID deletes the table. A further
    // message routed to this handler would therefore need its own test here first.
    const bool empty = id == zvnmDatabaseTableEmpty || id == zvnmDatabaseTableEmpty2;
    result = empty ? database->TableEmpty(tableName, password) : database->TableDelete(tableName, password);
  }
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(id, static_cast<uint32_t>(result), nullptr, 0);
}

void TzvServerCommandHandler::DatabaseTableChangePassword(TzvDataMessage* aMessage) {
  TzvDataMessageReader reader(aMessage);
  const auto databaseID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvString tableName = reader.ReadString();
  // Old password first, then new. Both have the same type, so a swap would not show up as a read
  // error but as a wrong password or a wrong change. Neither goes into the log line below.
  const TzvString oldPassword = reader.ReadWideString();
  const TzvString newPassword = reader.ReadWideString();
  const bool logOn = RequestLogOn();
  if (logOn) LogDatabaseRequest(aMessage, databaseID, {zvchDtLine(u"TableName", tableName)});
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  if (result == 0) result = database->TableChangePassword(tableName, oldPassword, newPassword);
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}

// ---- inspection ----------------------------------------------------------------------------------------------------

// 545 never reaches system tables; 1825 does when the database allows it explicitly.
void TzvServerCommandHandler::DatabaseTableExists(TzvDataMessage* aMessage) {
  // Selects the request form and also the reach of the query: only the second generation consults
  // the database's ExplicitAllowSystem, and for 545 the engine is always told false.
  const bool second = aMessage->dmMsg == zvnmDatabaseTableExists2;
  TzvBaseID databaseID = 0;
  TzvString tableName, password;
  zvchDtReadTableRequest(aMessage, second, databaseID, tableName, password);
  const bool logOn = RequestLogOn();
  if (logOn) LogDatabaseRequest(aMessage, databaseID, {zvchDtLine(u"TableName", tableName)});
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  bool exists = false;
  if (result == 0)
    result = database->TableExists(tableName, password, exists, second && database->ExplicitAllowSystem());
  // A failed query is answered with 0 as well, so the byte alone does not prove that the table is
  // missing; the client has to look at the result code first. The byte is sent in either case.
  const uint8_t reply = result == 0 && exists ? 1 : 0;
  if (logOn && LogResult(result)) LogLine(zvchDtLine(u"Exists", zvchDtBool(exists)));
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), &reply, 1);
}

void TzvServerCommandHandler::DatabaseTableGetDictionary(TzvDataMessage* aMessage) {
  // The dictionary is fetched into a local object, then serialized into a memory stream that
  // becomes the reply. The password is always empty, as this form has no place for one.
  const TzvRequestView request(aMessage);
  const TzvBaseID databaseID = request.BaseID(zvchDtDatabaseAt);
  const TzvString tableName = request.ShortString(zvchDtFirstNameAt);
  const bool logOn = RequestLogOn();
  if (logOn) LogDatabaseRequest(aMessage, databaseID, {zvchDtLine(u"TableName", tableName)});
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  TzvMemoryStream stream;
  if (result == 0) {
    try {
      auto dictionary = zvchDtNew<TzvDataDictionary>();
      result = database->TableGetDictionary(tableName, TzvString(), dictionary.get());
      // Serialized for the version the client announced, so an older client gets a layout it can
      // read.
      if (result == 0) dictionary->WriteToStream(stream, zvchDtClientVersion(database));
    } catch (...) {
      // Turns an exception from the fetch or the serialization into a result code, so the client
      // still gets a reply. The database pointer is valid here, because the block is entered only
      // after a successful lookup.
      result = ConvertException(std::current_exception(), EventLog(), this, database->MinVersion());
    }
  }
  // Serialization may have written part of the dictionary before it failed. Emptying the stream
  // keeps that fragment from travelling along with the error.
  if (result != 0) stream.SetSize(0);
  if (logOn) LogResult(result);
  const auto size = static_cast<int32_t>(stream.Size());
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), size > 0 ? stream.Memory() : nullptr, size);
}

// 1826 and 1829 (served here): 1829 adds the client's cached dictionary, which is not sent again when unchanged.
void TzvServerCommandHandler::DatabaseTableGetDictionary2(TzvDataMessage* aMessage) {
  // Both requests share the fields up to the password. The cached one adds a flag, and if that is
  // true, the GUID and the ID of the client's copy.
  const bool cached = aMessage->dmMsg == zvnmDatabaseTableGetDictionaryCached;
  TzvDatabaseReader reader(aMessage);
  // This reader already holds the database ID as a member, so the next value read is the table
  // name. Reading an integer first, as the other typed handlers do, would be out of step.
  const auto databaseID = static_cast<TzvBaseID>(reader.DatabaseID);
  const TzvString tableName = reader.ReadString();
  const TzvString password = reader.ReadWideString();
  // A dictionary always has a GUID of its own, so the null pair never matches.
  TzvGuid guid{};
  int32_t currentID = 0;
  // The short circuit is needed: 1826 has no such flag in its message, so ReadBoolean may run only
  // for 1829. If the flag is false, the GUID and the ID keep their null values and the full
  // dictionary is sent.
  if (cached && reader.ReadBoolean()) {
    guid = reader.ReadGuid();
    currentID = reader.ReadInteger();
  }
  const bool logOn = RequestLogOn();
  if (logOn) {
    if (cached)
      LogDatabaseRequest(aMessage, databaseID,
                         {zvchDtLine(u"TableName", tableName), zvchDtLine(u"Guid", zvGuidToString(guid)),
                          zvchDtIntLine(u"CurrentID", currentID)});
    else
      LogDatabaseRequest(aMessage, databaseID, {zvchDtLine(u"TableName", tableName)});
  }
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  // Created outside the try block, because the reply has to go out through it after an exception
  // too.
  TzvReplyWriter writer(aMessage->dmMsg);
  if (result == 0) {
    try {
      auto dictionary = zvchDtNew<TzvDataDictionary>();
      result = database->TableGetDictionary(tableName, password, dictionary.get());
      if (result == 0) {
        // Both parts must match. The ID alone is not enough, since another dictionary may have
        // reached the same number; with a different GUID the client receives the complete
        // dictionary again. On a match the reply carries just the code zvrcCacheValid and no
        // content.
        if (dictionary->CurrentID() == currentID && zvSameGuid(dictionary->Guid(), guid))
          result = zvrcCacheValid;
        else
          dictionary->WriteToWriter(writer, zvchDtClientVersion(database));
      }
    } catch (...) {
      result = ConvertException(std::current_exception(), EventLog(), this, database->MinVersion());
    }
  }
  if (logOn) LogResult(result);
  // Flush before truncating. Bytes still in the writer's buffer would otherwise be able to reach
  // the content after it was emptied and follow the error code to the client.
  writer.FlushBuffer();
  if (result != 0) writer.Content().SetSize(0);
  writer.Error = static_cast<uint32_t>(result);
  writer.Send();
}

void TzvServerCommandHandler::DatabaseTableGetList(TzvDataMessage* aMessage) {
  const TzvRequestView request(aMessage);
  const TzvBaseID databaseID = request.BaseID(zvchDtDatabaseAt);
  const bool logOn = RequestLogOn();
  if (logOn) LogDatabaseRequest(aMessage, databaseID, {});
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  TzvStringList names;
  // One handler for two queries with the same request and the same reply format. Any ID other than
  // 547 asks for the changed tables.
  const bool list = aMessage->dmMsg == zvnmDatabaseTableGetList;
  if (result == 0) result = list ? database->TableGetList(names) : database->GetChangedTables(names);
  if (logOn) LogResult(result);
  // 547 writes its list (and whatever names it got) after a failure too; 550 only on success.
  TzvMemoryStream stream;
  if (list || result == 0) {
    TzvWriter writer(stream);
    zvchDtWriteNames(writer, names);
    // Needed before the size is taken below; names still in the writer's buffer would be missing
    // from the reply.
    writer.FlushBuffer();
  }
  const auto size = static_cast<int32_t>(stream.Size());
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), size > 0 ? stream.Memory() : nullptr, size);
}

void TzvServerCommandHandler::DatabaseTableAutoIncGet(TzvDataMessage* aMessage) {
  TzvDataMessageReader reader(aMessage);
  TzvString password;
  // Only the password is optional here; there is no flag after it as in the add-index request. An
  // integer tag means that the message starts with the database ID, and the password stays empty.
  if (zvchDtIsStringTag(reader.NextValue())) password = reader.ReadWideString();
  const auto databaseID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvString tableName = reader.ReadString();
  const bool logOn = RequestLogOn();
  if (logOn) LogDatabaseRequest(aMessage, databaseID, {zvchDtLine(u"TableName", tableName)});
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  uint32_t value = 0;
  if (result == 0) result = database->TableAutoIncGet(tableName, password, value);
  uint8_t reply[4] = {0, 0, 0, 0};
  // The value is written only on success, so whatever the engine may have left in it after a
  // failure does not travel; the client then gets four zero bytes.
  if (result == 0) zvWriteUInt32LE(reply, value);
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), reply, sizeof(reply));
}

// ---- table streams -------------------------------------------------------------------------------------------------

void TzvServerCommandHandler::DatabaseTableStreamRead(TzvDataMessage* aMessage) {
  TzvDataMessageReader reader(aMessage);
  const auto databaseID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvString tableName = reader.ReadString();
  const TzvString password = reader.ReadWideString();
  const TzvString streamName = reader.ReadString();
  const bool logOn = RequestLogOn();
  if (logOn)
    LogDatabaseRequest(aMessage, databaseID,
                       {zvchDtLine(u"TableName", tableName), zvchDtLine(u"StreamName", streamName)});
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  TzvMemoryStream stream;
  // The engine fills a memory stream, so the whole content is held in memory until the reply is
  // sent. The reply uses Memory() and Size(), which makes the final stream position irrelevant.
  if (result == 0) result = database->TableStreamRead(tableName, password, streamName, &stream);
  // Drops whatever was read before a failure, so an error comes without data. An empty table
  // stream also gives no bytes, and the result code tells the two apart.
  if (result != 0) stream.SetSize(0);
  if (logOn) LogResult(result);
  const auto size = static_cast<int32_t>(stream.Size());
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), size > 0 ? stream.Memory() : nullptr, size);
}

void TzvServerCommandHandler::DatabaseTableStreamWrite(TzvDataMessage* aMessage) {
  TzvDataMessageReader reader(aMessage);
  const auto databaseID = static_cast<TzvBaseID>(reader.ReadInteger());
  const TzvString tableName = reader.ReadString();
  const TzvString password = reader.ReadWideString();
  const TzvString streamName = reader.ReadString();
  const int32_t count = reader.ReadInteger();
  if (count < 0) throw EReadError(zvSReadError);
  // The raw bytes follow the count; a message holding fewer fails with a read error before the table is touched.
  TzvStream& source = reader.StreamForReading();
  // Must stand before the allocation below: it ties the count to the bytes that really arrived. A
  // count of 100 with 60 bytes left raises the read error, and a huge false count does not get to
  // reserve memory.
  if (source.Size() - source.Position() < count) throw EReadError(zvSReadError);
  TzvMemoryStream stream;
  // Sets the final size once, so that the stream does not have to grow with every chunk. The
  // following writes then overwrite it from position 0.
  stream.SetSize(count);
  stream.SetPosition(0);
  // The buffer is no larger than the content when that is below the chunk size. A count of 0 gives
  // an empty buffer; the loop then does not run and an empty stream goes to the engine.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min(count, zvchDtStreamChunk)));
  // A count of 2,500,000 is copied as 1,048,576, 1,048,576 and 402,848 bytes. The last step takes
  // just the rest, so nothing beyond the announced count is read from the message.
  for (int32_t left = count; left > 0;) {
    const int32_t n = std::min(left, zvchDtStreamChunk);
    source.ReadBuffer(chunk.data(), n);
    stream.WriteBuffer(chunk.data(), n);
    left -= n;
  }
  // The copy leaves the position at the end; without the rewind, an engine reading from the
  // current position would find no data.
  stream.SetPosition(0);
  const bool logOn = RequestLogOn();
  if (logOn)
    LogDatabaseRequest(aMessage, databaseID,
                       {zvchDtLine(u"TableName", tableName), zvchDtLine(u"StreamName", streamName)});
  TzvAbstractDatabase* database = nullptr;
  TzvResult result = DatabaseLookup(aMessage, databaseID, database);
  if (result == 0) result = database->TableStreamWrite(tableName, password, streamName, &stream);
  if (logOn) LogResult(result);
  TzvBaseTransport::Reply(aMessage->dmMsg, static_cast<uint32_t>(result), nullptr, 0);
}
