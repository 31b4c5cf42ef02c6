// The wire test client: a client program's view of a server over loopback TCP, for end-to-end tests and the wire
// benchmark. It carries no test framework, so the benchmarks link it too (library zv_wire_client).
//
// TzvWireClient owns a TzvIPv4Transport in send mode aimed at 127.0.0.1:<port>. Connect starts it, which registers
// the client (type 10); LogIn runs the log-in exchange (type 20/21) and keeps the session; Send writes one request
// (type 1) naming that session (or another one) and waits for its reply; LogOut ends the session (type 22). Every
// wait has the client's deadline (Timeout), the connect and the replies alike.
//
// Requests are built as TzvWireRequest values (message id and body) by small functions, one per request:
//
//   TzvWireRequest zvWireDatabaseClose(TzvBaseID aDatabaseID) {
//     return {zvnmDatabaseClose, TzvWirePacked().UInt32(aDatabaseID).Bytes()};
//   }
//
// TzvWirePacked lays out a packed body (little-endian fields, short strings in fixed slots); TzvWireTyped writes a
// typed value stream (TzvWriter). TzvWireTypedReader reads a typed reply, zvWireReplyParts splits a multipart reply
// into its sub-messages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zvllStreams.h"
#include "zvllTransport.h"
#include "zvsdTypes.h"

class TzvIPv4Transport;
class TzvBasePooledTransport;
struct TzvTogetherRequest;

// One request: its message id and its body.
struct TzvWireRequest {
  TzvMsgID MsgID = 0;
  std::vector<uint8_t> Body;
};

// What came back for one request.
struct TzvWireReply {
  int Calls = 0;       // replies delivered (1 after a request that was answered)
  TzvMsgID MsgID = 0;  // the id the reply came under
  uint32_t Code = 0;   // the reply's result
  std::vector<uint8_t> Data;
  // The replies to the requests that waited (SendLater) and went out ahead of this one, in their order.
  std::vector<TzvWireReply> Ahead;
  // Back to no reply; the room of Data and Ahead stays for the next reply written into this one.
  void Reset() noexcept {
    Calls = 0;
    MsgID = 0;
    Code = 0;
    Data.clear();
    Ahead.clear();
  }
};

// One reply while the callback of SendPipelined runs: its bytes are the client's receive buffer, valid during the call.
struct TzvWireReplyView {
  TzvMsgID MsgID = 0;
  uint32_t Code = 0;
  const uint8_t* Data = nullptr;
  size_t Size = 0;
};

// A transport reply callback that records the reply into the TzvWireReply aCookie points to (Calls counted, the
// data copied).
void zvWireRecordReply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aData, int32_t aLen, void* aCookie);

// A packed body: fields at the positions they are appended, little-endian.
class TzvWirePacked {
public:
  TzvWirePacked() { fBytes.reserve(64); }
  TzvWirePacked& Byte(uint8_t aValue);
  TzvWirePacked& Word(uint16_t aValue);
  TzvWirePacked& UInt32(uint32_t aValue);
  TzvWirePacked& Int32(int32_t aValue);
  // A short string in a slot of aSlotSize bytes: a length byte, the bytes, zeros to the end of the slot. A text
  // longer than the slot allows is cut.
  TzvWirePacked& ShortString(const std::string& aText, size_t aSlotSize = 256);
  TzvWirePacked& Raw(const void* aData, size_t aLen);
  std::vector<uint8_t> Bytes() const { return fBytes; }
  // The bytes, moved out (the body is empty after): a request built in one expression takes them without a copy.
  std::vector<uint8_t> Take() noexcept { return std::move(fBytes); }

private:
  std::vector<uint8_t> fBytes;
};

// A typed body: the values of a typed value stream, in order.
class TzvWireTyped {
public:
  TzvWireTyped();
  ~TzvWireTyped();
  TzvWireTyped(const TzvWireTyped&) = delete;
  TzvWireTyped& operator=(const TzvWireTyped&) = delete;
  TzvWireTyped& String(const TzvString& aValue);
  TzvWireTyped& Integer(int32_t aValue);
  TzvWireTyped& Boolean(bool aValue);
  // The writer itself, for value kinds without a method here.
  TzvWriter& Writer() { return fWriter; }
  std::vector<uint8_t> Bytes();
  // The bytes, moved out (the body is empty after).
  std::vector<uint8_t> Take();

private:
  TzvBytesStream fStream;
  TzvWriter fWriter;
};

// Reads the values of a typed reply; Done answers whether every byte was read.
class TzvWireTypedReader {
public:
  explicit TzvWireTypedReader(const std::vector<uint8_t>& aData);
  ~TzvWireTypedReader();
  TzvReader& R() { return *fReader; }
  bool Done();

private:
  std::vector<uint8_t> fData;
  std::unique_ptr<TzvStaticMemoryStream> fStream;
  std::unique_ptr<TzvReader> fReader;
};

// One sub-message of a multipart reply.
struct TzvWireReplyPart {
  uint32_t ID = 0;
  uint32_t Result = 0;
  std::vector<uint8_t> Data;
};

// The sub-messages of a multipart reply (each: id, total length including these 12 bytes, result, data). False when
// a length is below 12, runs past the reply or the parts leave bytes over.
bool zvWireReplyParts(const std::vector<uint8_t>& aData, std::vector<TzvWireReplyPart>& aParts);

// What a record batch reply holds: the header's inner error and entry count.
struct TzvWireBatchHeader {
  uint32_t InnerError = 0;
  uint32_t Count = 0;
};

// Walks the record batch of a 897/901/2181 reply read without bookmarks or BLOBs, in place: aVisit(record) for each
// entry in order. False when the batch is malformed: shorter than its header, an entry beyond the data, an entry
// with a result code (a cache entry) or shorter than aRecordLength.
template <class TVisit>
bool zvWireBatchRecords(const uint8_t* aData, size_t aSize, size_t aRecordLength, TzvWireBatchHeader& aHeader,
                        TVisit&& aVisit) {
  const auto word = [](const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  if (aData == nullptr || aSize < 8) return false;
  aHeader = {word(aData), word(aData + 4)};
  size_t at = 8;
  for (uint32_t i = 0; i < aHeader.Count; ++i) {
    if (aSize - at < 4) return false;
    const uint32_t size = word(aData + at);
    if ((size & 0x80000000u) != 0 || size < aRecordLength || size > aSize - at - 4) return false;
    aVisit(aData + at + 4);
    at += 4 + size;
  }
  return true;
}

// ---- request builders (later requests add theirs here) ---------------------------------------------------------------

// 289: the session's database open, packed: alias type and alias in short-string slots of 256, open mode, share
// mode, time-out.
TzvWireRequest zvWireDatabaseOpen(const std::string& aAliasType, const std::string& aAlias, uint8_t aOpenMode = 2,
                                  uint8_t aShareMode = 1, uint32_t aTimeout = 1000);
// 290: the session's database open, typed: alias type, alias, transaction context id (0: the database's own),
// open mode, share mode, time-out.
TzvWireRequest zvWireDatabaseOpen2(const TzvString& aAliasType, const TzvString& aAlias, int32_t aTransContextID = 0,
                                   int32_t aOpenMode = 2, int32_t aShareMode = 1, int32_t aTimeout = 1000);
// 767: the database close.
TzvWireRequest zvWireDatabaseClose(TzvBaseID aDatabaseID);
// Any id with any body (an id nobody handles, a hostile body).
TzvWireRequest zvWireRaw(TzvMsgID aMsgID, std::vector<uint8_t> aBody = {});

// ---- session, statement, task and transaction-context requests --------------------------------------------------------

// 257 (aNewPath empty), 259 (all three): packed aliases in short-string slots of 256; 258 and 261: the alias alone.
TzvWireRequest zvWireSessionAliasAdd(const std::string& aAlias, const std::string& aPath);
TzvWireRequest zvWireSessionAliasDelete(const std::string& aAlias);
TzvWireRequest zvWireSessionAliasModify(const std::string& aAlias, const std::string& aNewName,
                                        const std::string& aNewPath);
TzvWireRequest zvWireSessionAliasGetPath(const std::string& aAlias);
// 262-265: typed aliases.
TzvWireRequest zvWireSessionAliasAdd3(const TzvString& aAlias, const TzvString& aPath, bool aEnforce);
TzvWireRequest zvWireSessionAliasDelete3(const TzvString& aAlias);
TzvWireRequest zvWireSessionAliasModify3(const TzvString& aAlias, const TzvString& aNewName, const TzvString& aNewPath,
                                         bool aEnforce);
TzvWireRequest zvWireSessionAliasGetPath3(const TzvString& aAlias);
// 305: the class-list type byte.
TzvWireRequest zvWireSessionGetRegisteredEngines(uint8_t aClassListType);
// 321, 322: the password as a UTF-16 string.
TzvWireRequest zvWireSessionPassword(TzvMsgID aMsgID, const TzvString& aPassword);
// 337: the context's time-out.
TzvWireRequest zvWireSessionTransContextCreate(uint32_t aTimeout);
// 369 (aWriteData nil) and 370 (aWriteData the stream's bytes; aSize their count unless given).
TzvWireRequest zvWireSessionTableStream(const TzvString& aAlias, const TzvString& aTable, const TzvString& aPassword,
                                        const TzvString& aStream, const std::vector<uint8_t>* aWriteData = nullptr,
                                        int32_t aSize = -1);
// 384.
TzvWireRequest zvWireSessionTableExists(const TzvString& aAlias, const TzvString& aTable, const TzvString& aPassword,
                                        bool aAllowSystem);
// 505: (object ID, time-out) pairs; 0 names the session.
TzvWireRequest zvWireSessionSetTimeoutBatch(const std::vector<std::pair<int32_t, int64_t>>& aPairs);
// The option requests of every block (offsets 0xF3-0xF8): the object ID first unless aSessionBlock; Name for
// 0xF3-0xF6, Value for 0xF4.
TzvWireRequest zvWireOption(TzvMsgID aMsgID, bool aSessionBlock, int32_t aObjectID, const TzvString& aName = {},
                            const TzvString& aValue = {});
// Packed requests naming one object (1279, 1281, 1282, 1535, 2307-2310, 2323-2326, 2559), with a 32-bit time-out
// (1264, 2544) or the two Booleans of a start (2305, 2321) after it.
TzvWireRequest zvWireObjectID(TzvMsgID aMsgID, TzvBaseID aObjectID);
TzvWireRequest zvWireObjectTimeout(TzvMsgID aMsgID, TzvBaseID aObjectID, uint32_t aTimeout);
TzvWireRequest zvWireTransContextStart(TzvMsgID aMsgID, TzvBaseID aContextID, bool aFailSafe, bool aSnapshot);
// 2306, 2322.
TzvWireRequest zvWireTransContextStartWith(TzvMsgID aMsgID, TzvBaseID aContextID, bool aFailSafe, bool aSnapshot,
                                           const std::vector<TzvBaseID>& aCursors);
// 1025 (aType < 0: no type value), 1026, 1027 (format 1 with input values), 1028, 1283.
TzvWireRequest zvWireStatementPrepare(TzvBaseID aStatementID, int32_t aType, const TzvString& aText);
TzvWireRequest zvWireStatementExec(TzvBaseID aStatementID, uint8_t aOpenMode);
// 1027 in format 2: the statement's parameters :1, :2, ... set to aValues as Int32 input values; the Bytes form
// sends each value's bytes as given (a test may give a wrong length).
TzvWireRequest zvWireStatementSetInt32Params(TzvBaseID aStatementID, const std::vector<int32_t>& aValues);
// The same request written into aRequest, whose body's room is used again (a client that sets parameters again and
// again makes no memory per set).
void zvWireStatementSetInt32ParamsInto(TzvWireRequest& aRequest, TzvBaseID aStatementID, const int32_t* aValues,
                                       size_t aCount);
TzvWireRequest zvWireStatementSetInt32Bytes(TzvBaseID aStatementID, const std::vector<std::vector<uint8_t>>& aValues);
TzvWireRequest zvWireStatementSetParams(TzvBaseID aStatementID,
                                        const std::vector<std::pair<TzvString, std::vector<uint8_t>>>& aInputs);
TzvWireRequest zvWireStatementGetParams(TzvBaseID aStatementID,
                                        const std::vector<std::tuple<TzvString, int32_t, int32_t>>& aParams);
TzvWireRequest zvWireTaskGetStatus30500(TzvBaseID aTaskID);
// 353, 1249, 1505, 2401: [object ID], the offered class stub IDs, class name, class ID, interface ID, caller's
// server ID.
TzvWireRequest zvWireChannelOpen(TzvMsgID aMsgID, const int32_t* aObjectID, const std::vector<TzvGuid>& aStubs,
                                 const TzvString& aClassName, const TzvGuid& aClassID, const TzvGuid& aInterfaceID,
                                 const TzvGuid& aServerID);

// ---- cursor BLOB requests ----------------------------------------------------------------------------------------------

// The BLOB request of one operation; which fields a generation sends follows from the id (packed 913-922, typed
// 2193-2203 with the field, typed 2705-2715 with the field and the record identity).
struct TzvWireBlobArgs {
  TzvBaseID CursorID = 0;
  int32_t FieldNo = -1;
  TzvRecID RecID{};
  TzvBlobNr BlobNr = 0;
  uint32_t Offset = 0;
  int32_t Len = 0;           // reads and writes; a write sends Data and this length (which may lie)
  uint32_t BlobLength = 0;   // truncate
  bool ReadOrg = false;
  uint8_t Snapshot = 0;
  bool HasBlobLen = false;
  bool HasNewBlobNr = false;
  std::string FileName;
  std::vector<uint8_t> Data;  // the bytes of a write or replace
};
// 913-922, 2193-2203, 2705-2715 and 923 (replace): the request of aMsgID built from aArgs.
TzvWireRequest zvWireCursorBlob(TzvMsgID aMsgID, const TzvWireBlobArgs& aArgs);
// 924: the BLOBs of a reference number given up.
TzvWireRequest zvWireCursorBlobsCancel(TzvBaseID aCursorID, TzvRefNr aRefNr);
// 925: a BLOB batch of aEntries (state, BLOB number, field, content) for the record aRecID; none: n = 0.
struct TzvWireBlobBatchEntry {
  uint8_t State = 0; // 0 created, 2 deleted, 3 modified
  TzvBlobNr BlobNr = 0;
  int32_t FieldNo = 0;
  std::vector<uint8_t> Data;
};
TzvWireRequest zvWireCursorBlobBatch(TzvBaseID aCursorID, const TzvRecID& aRecID,
                                     const std::vector<TzvWireBlobBatchEntry>& aEntries);
// 849, 850, 1023 (packed) and 962 (typed, the password as a wide string).
TzvWireRequest zvWireCursorAutoIncGet(TzvBaseID aCursorID);
TzvWireRequest zvWireCursorAutoIncSet(TzvBaseID aCursorID, uint32_t aValue);
TzvWireRequest zvWireCursorChangePassword(TzvBaseID aCursorID, const TzvString& aPassword);
TzvWireRequest zvWireCursorClose(TzvBaseID aCursorID);

// ---- cursor opens, records, keys and ranges ----------------------------------------------------------------------------

// 564: table, no password, read-write, shared, the client's cached dictionary (aGuid, aCurrentID), index by name or
// ID, open options (bit 0 multipart first record, bit 1 with bookmark, bit 2 flip order), filter time-out.
TzvWireRequest zvWireCursorOpen4(TzvBaseID aDatabaseID, const TzvString& aTable, const TzvString& aIndexName,
                                 int32_t aIndexID, int32_t aOptions, const TzvGuid& aGuid = {},
                                 int32_t aCurrentID = -1, int64_t aFltTimeout = 500);
// 801, 802, 803: lock type, record size, bookmark size.
TzvWireRequest zvWireCursorRecordGet(TzvMsgID aMsgID, TzvBaseID aCursorID, uint8_t aLockType, uint16_t aRecordSize,
                                     uint16_t aBookmkSize = 0);
// 817 (aHasAutoInc ignored) and 822: lock type, the record in a list, bookmark size.
TzvWireRequest zvWireCursorRecordInsert(TzvMsgID aMsgID, TzvBaseID aCursorID, const std::vector<uint8_t>& aRecord,
                                        int32_t aBMSize = 0, bool aHasAutoInc = false, int32_t aLockType = 0);
// 821: release lock, the record in a list, follow-up record size, bookmark size, flip order.
TzvWireRequest zvWireCursorRecordModify2(TzvBaseID aCursorID, const std::vector<uint8_t>& aRecord, bool aReleaseLock,
                                         int32_t aRecordSize2, int32_t aBookmkSize = 0, bool aFlipOrder = false);
// 820: deleted-record size, follow-up record size, bookmark size, flip order.
TzvWireRequest zvWireCursorRecordDelete2(TzvBaseID aCursorID, uint16_t aRecordSize, uint16_t aRecordSize2,
                                         uint16_t aBookmkSize = 0, bool aFlipOrder = false);
// 884: field count, partial length, match first, first call, record size, bookmark size, direct key, the key.
TzvWireRequest zvWireCursorRecordGetForKey(TzvBaseID aCursorID, int32_t aFieldCount, const std::vector<uint8_t>& aKey,
                                           bool aDirectKey, uint16_t aRecordSize, uint16_t aBookmkSize = 0);
// 891: both keys with their field counts (inclusive), flip order, set to begin, record and bookmark sizes.
TzvWireRequest zvWireCursorRangeSet2(TzvBaseID aCursorID, int32_t aFieldCount, const std::vector<uint8_t>& aStart,
                                     bool aDirectStart, const std::vector<uint8_t>& aEnd, bool aDirectEnd,
                                     bool aFlipOrder, bool aSetToBegin, int32_t aRecordSize, int32_t aBookmkSize = 0);

// 823: as 822 without auto-increment, then the follow-up size, flip order, the server's changes and an empty BLOB
// batch.
TzvWireRequest zvWireCursorRecordInsert3(TzvBaseID aCursorID, const std::vector<uint8_t>& aRecord,
                                         int32_t aRecordSize2, bool aReturnChanges, int32_t aBMSize = 0,
                                         bool aFlipOrder = false);
// 824: the record (or with aRecordIsDiff its difference image), follow-up size, no bookmark size, the server's
// changes, an empty BLOB batch, the bookmark to position on first (none when empty).
TzvWireRequest zvWireCursorRecordModify3(TzvBaseID aCursorID, const std::vector<uint8_t>& aData, bool aReleaseLock,
                                         bool aRecordIsDiff, int32_t aRecordSize2, bool aReturnChanges,
                                         const std::vector<uint8_t>& aBookmark = {});
// 2081, 2082, 2083: no lock, record size, no bookmark, the client's cache info and the marked-BLOB words.
TzvWireRequest zvWireCursorRecordGetCached(TzvMsgID aMsgID, TzvBaseID aCursorID, uint16_t aRecordSize,
                                           const TzvRecordCacheInfo& aCacheInfo = {},
                                           const std::vector<uint32_t>& aMarked = {});
// 901: byte limit (-1: none), record limit (below 1: none), options (TzvRecordGetBatchExOptions bits).
TzvWireRequest zvWireCursorRecordGetBatch2(TzvBaseID aCursorID, int32_t aCutoffSize, int32_t aMaxRecords,
                                           uint8_t aOptions = 0);
// 2181: as 901, then the extract result, the client's cache infos, the bookmark and the marked-BLOB words.
TzvWireRequest zvWireCursorRecordGetBatchCached(TzvBaseID aCursorID, int32_t aCutoffSize, int32_t aMaxRecords,
                                                uint8_t aOptions, uint8_t aExtractResult,
                                                const std::vector<TzvRecordCacheInfo>& aCacheInfos = {},
                                                const std::vector<uint8_t>& aBookmark = {},
                                                const std::vector<uint32_t>& aMarked = {});

// ---- the client ------------------------------------------------------------------------------------------------------

class TzvWireClient {
public:
  // A client of the server listening on 127.0.0.1:aPort; aTimeout (ms) bounds the connect and every reply.
  explicit TzvWireClient(uint16_t aPort, uint32_t aTimeout = 10000);
  // A client over a transport of the caller's (send mode, aimed at its server); the client owns and frees it.
  explicit TzvWireClient(TzvBasePooledTransport* aTransport, uint32_t aTimeout = 10000);
  ~TzvWireClient();
  TzvWireClient(const TzvWireClient&) = delete;
  TzvWireClient& operator=(const TzvWireClient&) = delete;

  // Starts the transport, which connects and registers. Answers 0 or the code of the failure.
  TzvResult Connect();
  // The log-in exchange; on success the session is kept (Session). Connects first when needed.
  TzvResult LogIn(const TzvString& aUserName = u"wire", const TzvString& aPassword = u"",
                  int32_t aClientVersion = 47500);
  // Ends the kept session (type 22); the session id is forgotten, the registration stays.
  void LogOut();
  // Writes the request naming the kept session (or aSessionID when not 0) and waits for its reply. The reply's Calls
  // stays 0 when none came (also when the client is not connected).
  TzvWireReply Send(const TzvWireRequest& aRequest, TzvSessionID aSessionID = 0);
  // As Send, the reply written into aReply (reset first), whose room is used again: a caller that keeps one reply for
  // its requests makes no reply memory per request once the room suffices.
  void SendInto(const TzvWireRequest& aRequest, TzvWireReply& aReply, TzvSessionID aSessionID = 0);
  // Keeps a request (a cursor's close, say) to go out with the next Send, in the same write and ahead of that
  // Send's request; nothing is written now. Its reply comes in that Send's reply (Ahead), so a failure still reaches
  // the caller, one exchange later. The server serves a connection's requests in order: the request that follows sees
  // what the kept one did. aSessionID: as for Send, taken now.
  void SendLater(const TzvWireRequest& aRequest, TzvSessionID aSessionID = 0);
  void SendLater(TzvWireRequest&& aRequest, TzvSessionID aSessionID = 0);
  // As Send, with aBehind written in the same write behind aRequest (the server serves a connection's requests in
  // order, so aBehind sees what aRequest did); aBehind's reply goes to aBehindReply. Through connections that cannot
  // hold writes the requests go one exchange after the other.
  TzvWireReply SendFollowed(const TzvWireRequest& aRequest, const TzvWireRequest& aBehind, TzvWireReply& aBehindReply,
                            TzvSessionID aSessionID = 0);
  // As SendFollowed, aRequest's reply written into aReply; both replies are reset first and keep their room.
  void SendFollowedInto(const TzvWireRequest& aRequest, const TzvWireRequest& aBehind, TzvWireReply& aReply,
                        TzvWireReply& aBehindReply, TzvSessionID aSessionID = 0);
  // Sends the kept requests alone (together, in one write) and answers their replies; none kept: none. LogOut flushes
  // first; Disconnect drops them.
  std::vector<TzvWireReply> Flush();
  // Requests kept by SendLater and not sent yet.
  size_t Waiting() const noexcept { return fLaterCount; }
  // A stream of requests with up to aWindow of them in flight on one connection (a record scan asks for the next
  // batch before it reads the current one). aNext gives the next request or nullptr when none follows; it is asked
  // again after each reply, so a reply can end the stream. A request must stay valid until its reply came. Each reply
  // goes to aOnReply in order and is read in place (no copy); the replies of requests already written when the stream
  // ended still come. A lost connection answers every request written and unanswered with 11276 and no data. Kept
  // requests (SendLater) go out first, alone (Flush); their replies are dropped, so a caller that needs them flushes
  // before. Answers 0, or 11276 when a reply was lost. Through the tunnel one request at a time.
  TzvResult SendPipelined(const std::function<const TzvWireRequest*()>& aNext,
                          const std::function<void(const TzvWireReplyView&)>& aOnReply, size_t aWindow);
  // Stops the transport (its connections close); Connect may start it again.
  void Disconnect();
  // Before Connect: the client talks through a send-mode Blowfish/RC4 secured transport keyed with aKey around its TCP
  // transport, whose inner traffic (request and reply bytes) is recorded (InnerTraffic).
  void UseSecuredTransport(const std::string& aKey);
  // The bytes of every inner request and reply so far (secured mode).
  std::vector<uint8_t> InnerTraffic() const;

  TzvSessionID Session() const noexcept { return fSession; }
  int32_t ServerVersion() const noexcept { return fServerVersion; }
  // The registration's handle (0 before Connect).
  TzvTransportID RegistrationID() const;
  TzvBasePooledTransport& Transport() const noexcept { return *fTransport; }

private:
  // The transport the client's sessions live on: the secured one when set, else the pooled transport.
  TzvBaseTransport& Front() const noexcept;

  // Sends every kept request, then aOwn and aBehind when given (both naming aSession), in one write: the kept ones'
  // replies go to aAhead in order, aOwn's to aOwnReply, aBehind's to aBehindReply. The kept requests are gone after.
  void SendWaiting(std::vector<TzvWireReply>& aAhead, const TzvWireRequest* aOwn = nullptr,
                   TzvSessionID aSession = 0, TzvWireReply* aOwnReply = nullptr,
                   const TzvWireRequest* aBehind = nullptr, TzvWireReply* aBehindReply = nullptr);

  TzvBasePooledTransport* fTransport;
  TzvBaseTransport* fSecured = nullptr;
  // The kept requests (SendLater) are fLater's first fLaterCount entries; the entries after them keep the room of
  // earlier ones for the next requests kept (a body above zvWireLaterKeptRoom is given back).
  std::vector<std::pair<TzvWireRequest, TzvSessionID>> fLater;
  size_t fLaterCount = 0;
  void DropLater() noexcept;
  // The requests of the last write together, kept for their room.
  std::vector<TzvTogetherRequest> fTogether;
  uint32_t fTimeout;
  TzvSessionID fSession = 0;
  int32_t fServerVersion = 0;
};

// One prepared statement executed again and again, each result's cursor read from its start and closed before the
// next execution, the client's usual round. A kept result's cursor begins each life under the handle of its last
// one (the server withholds the closed cursor's handle for it), so once a result was closed here the next
// execution's first read names that handle and goes in the same write as the execution, behind the close and the
// parameters kept ahead of it (SendLater): one exchange per execution in place of two. When the execution fails or
// its reply names another cursor, the guessed read's reply (a refusal: it named a closed cursor) is dropped and the
// read goes out again, on its own, naming the cursor the reply gave.
class TzvWireResultRounds {
public:
  TzvWireResultRounds(TzvWireClient& aClient, TzvBaseID aStatement) : fClient(aClient), fStatement(aStatement) {}
  // Executes the statement (1026 with aOpenMode; requests kept by SendLater go ahead of it) and, when the reply names
  // a result cursor, asks for aFirstRead(cursor) (a 901 from the start, say) and puts its reply in aFirstReply (Calls
  // 0 without a cursor). Answers the execution's reply; the cursor is Cursor() until Close.
  TzvWireReply Execute(uint8_t aOpenMode, const std::function<TzvWireRequest(TzvBaseID)>& aFirstRead,
                       TzvWireReply& aFirstReply);
  // The same, the execution's reply written into aReply; both replies keep their room (TzvWireClient::SendInto), and
  // the execute request is built once per open mode.
  void Execute(uint8_t aOpenMode, const std::function<TzvWireRequest(TzvBaseID)>& aFirstRead, TzvWireReply& aReply,
               TzvWireReply& aFirstReply);
  // The result cursor of the last execution (0: none or closed).
  TzvBaseID Cursor() const noexcept { return fCursor; }
  // Closes the result cursor, with the client's next request (SendLater) or, with aLater false, at once (its reply
  // answered), and keeps its handle for the next execution's read; nothing without a cursor.
  TzvWireReply Close(bool aLater = true);
  // Executions whose first read went with them and was the result's (Joined), and those whose guessed read named
  // another cursor and went again (Missed).
  uint64_t Joined() const noexcept { return fJoined; }
  uint64_t Missed() const noexcept { return fMissed; }

private:
  TzvWireClient& fClient;
  TzvBaseID fStatement;
  TzvBaseID fCursor = 0;
  TzvBaseID fClosed = 0; // the last result's cursor, closed by this object: the next execution's guess
  TzvWireRequest fExec;  // the execute request for fExecMode (-1: none built yet)
  TzvWireRequest fClose; // the last close request, written over for the next cursor
  int32_t fExecMode = -1;
  uint64_t fJoined = 0;
  uint64_t fMissed = 0;
};

// A whole record scan of aCursor by 901 batches (aCutoff bytes or aMaxRecords records each, -1: no limit), from the
// start (the first request sets the cursor to its beginning), with aWindow requests in flight. Each reply goes to
// aOnReply, which answers whether the scan goes on (false once a batch reached the end or a reply failed); the
// replies of requests already written still come to it. Answers what SendPipelined answers.
TzvResult zvWireScanBatches(TzvWireClient& aClient, TzvBaseID aCursor, int32_t aCutoff, int32_t aMaxRecords,
                            size_t aWindow, const std::function<bool(const TzvWireReplyView&)>& aOnReply);
