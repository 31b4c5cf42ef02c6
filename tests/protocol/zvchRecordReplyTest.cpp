// The record reply of the cursor handlers: served through a loopback transport pair by a command handler whose test
// handler builds the reply, on a real table cursor (modes, read-ahead, failures) and on a scripted cursor (the cache
// protocol, record BLOB data, the BLOB batch reply and the buffer's growth).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "server/zvsrTableCursorFixture.h"
#include "zvTestFreeGuard.h"
#include "zvchCommandHandler.h"
#include "zvsdDictionaryRegistration.h"
#include "zvllEndian.h"
#include "zvllLoopbackTransport.h"
#include "zvllTransport.h"
#include "zvsdFakeCursor.h"
#include "zvsdFakeEngine.h"

namespace {

// The id the test handler serves.
constexpr TzvMsgID cRecordReplyTestMsgID = 4000;
// In the cases below, a read-ahead part that found a record has this bit set in its ID, as in 802
// | 0x80000000. A read-ahead that failed keeps the plain 802 or 803, and the parts 801, 769, 771
// and 785 appear without the bit.
constexpr uint32_t cRecordReplyBit31 = 0x80000000u;

// A command handler with one handler: it runs the test's body.
class TzvRecordReplyTestHandler : public TzvServerCommandHandler {
public:
  // Defined further down, after the handler tables: it passes cRecordReplyTestHandlerClass to the
  // base, and that table needs the address of Serve, so this class has to be complete first.
  TzvRecordReplyTestHandler();
  void Serve(TzvDataMessage* aMessage) { Body(this, aMessage); }
  // TzvRecordReplyServer::Run replaces this before it sends its request. Calling an empty
  // std::function throws, so a request needs a body in place first.
  std::function<void(TzvServerCommandHandler*, TzvDataMessage*)> Body;
};

// Binds the test id to Serve. The test TheTestHandlerOwnsItsId checks that the handler can be
// looked up under this id.
const TzvMessageHandlerEntry cRecordReplyTestEntries[] = {
    {cRecordReplyTestMsgID, zvMessageHandler(&TzvRecordReplyTestHandler::Serve)}};
// Names the base's schHandlerClass as the second link, so the test's single entry stands beside
// the server handler's own table instead of replacing it.
const TzvMessageHandlerClass cRecordReplyTestHandlerClass{cRecordReplyTestEntries,
                                                          &TzvServerCommandHandler::schHandlerClass};

// The tables are handed to the base constructor, so they must be defined at namespace scope before
// any handler is built.
TzvRecordReplyTestHandler::TzvRecordReplyTestHandler()
    : TzvServerCommandHandler(nullptr, cRecordReplyTestHandlerClass) {}

// What the client got for one request. MsgID tells the two reply forms apart: the request's own id
// means a plain reply, with its result in Error, and 255 means a multipart reply, whose results
// stand in the parts.
struct TzvRecordReplyCapture {
  TzvMsgID MsgID = 0;
  uint32_t Error = 0;
  std::vector<uint8_t> Data;
  int Replies = 0;
};

// The reply callback that Run passes to Request; aCookie must point to a live
// TzvRecordReplyCapture. It overwrites the earlier values but counts the calls, so a second reply
// to one request shows up in Replies.
void zvRecordReplyCapture(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aReplyData, int32_t aReplyDataLen,
                          void* aCookie) {
  auto* c = static_cast<TzvRecordReplyCapture*>(aCookie);
  c->MsgID = aMsgID;
  c->Error = aErrorCode;
  const auto* d = static_cast<const uint8_t*>(aReplyData);
  // A null pointer or a length of zero or less gives an empty range, so Data ends up empty instead
  // of keeping older bytes.
  c->Data.assign(d, d + (d != nullptr && aReplyDataLen > 0 ? aReplyDataLen : 0));
  ++c->Replies;
}

// One sub-message. On the wire it has a 12-byte header, with the ID at offset 0, the length at 4
// and the result at 8, followed by the data. The length counts the header too, so a part with 16
// data bytes states 28.
struct TzvRecordReplyPart {
  uint32_t ID = 0;
  uint32_t Result = 0;
  std::vector<uint8_t> Data;
};

// The sub-messages of a multipart reply; every length must fit and the parts must fill the reply exactly.
std::vector<TzvRecordReplyPart> zvRecordReplyParts(const std::vector<uint8_t>& aData) {
  std::vector<TzvRecordReplyPart> parts;
  size_t at = 0;
  // Runs while a whole header still fits. A remainder of 1 to 11 bytes ends the loop and is then
  // reported by the comparison of at with the size of the reply.
  while (at + 12 <= aData.size()) {
    const uint32_t length = zvReadUInt32LE(aData.data() + at + 4);
    EXPECT_GE(length, 12u);
    EXPECT_LE(at + length, aData.size());
    // The EXPECT checks above only record a failure and go on, so the loop has to stop itself
    // here. A length of 0 would leave at where it is and loop for ever, and one that is too large
    // would read past the end of the reply.
    if (length < 12 || at + length > aData.size()) break;
    TzvRecordReplyPart p;
    p.ID = zvReadUInt32LE(aData.data() + at);
    p.Result = zvReadUInt32LE(aData.data() + at + 8);
    p.Data.assign(aData.begin() + static_cast<ptrdiff_t>(at + 12), aData.begin() + static_cast<ptrdiff_t>(at + length));
    parts.push_back(std::move(p));
    at += length;
  }
  EXPECT_EQ(at, aData.size()) << "the parts fill the reply";
  return parts;
}

// The 16 bytes by which the cache protocol names a record version: the reference number, then the
// modify LSN, both little-endian. For (600, 3) the first half begins with 58 02, as 600 is $258,
// and the second half with 03.
std::vector<uint8_t> zvRecordReplyInfoBytes(TzvRefNr aRefNr, TzvLSN aLSN) {
  std::vector<uint8_t> b(16);
  zvWriteInt64LE(b.data(), aRefNr);
  zvWriteInt64LE(b.data() + 8, aLSN);
  return b;
}

// The loopback pair and the test handler.
struct TzvRecordReplyServer {
  // The server side gets its handler before it is made active. The client is given no server name
  // and is not activated; it reaches the server through Peer alone.
  TzvRecordReplyServer() {
    Handler.Reset(new TzvRecordReplyTestHandler());
    Server.Reset(new TzvLoopbackTransport());
    Server->SetMode(TzvTransportMode::zvtmListen);
    Server->SetServerNameRuntime(u"RecordReplyTest");
    Server->SetCommandHandler(Handler.Get());
    Server->SetActive(true);
    Client.Reset(new TzvLoopbackTransport());
    Client->Peer = Server.Get();
  }
  // Takes things down against the direction of their pointers: the client points to the server
  // through Peer, and the server points to the handler, so the handler goes last.
  ~TzvRecordReplyServer() {
    Client.Free();
    Server->SetActive(false);
    Server.Free();
    Handler.Free();
  }
  // Serves one request of the test id for aSessionID whose handler runs aBody; answers what the client received.
  TzvRecordReplyCapture Run(TzvSessionID aSessionID,
                            const std::function<void(TzvServerCommandHandler*, TzvDataMessage*)>& aBody) {
    // The body stays in the handler after the call, while the lambdas the tests pass often capture
    // locals by reference, so each request has to come through here with a body of its own.
    Handler->Body = aBody;
    TzvRecordReplyCapture capture;
    // The value returned by Request tells only whether the request was carried out. A handler that
    // fails or throws still gives 0 here, and its code arrives in capture.Error.
    EXPECT_EQ(
        Client->Request(0, aSessionID, 0, cRecordReplyTestMsgID, 5000, nullptr, 0, &zvRecordReplyCapture, &capture), 0);
    // The capture lives on this stack frame, so the reply must have come by the time Request
    // returns, and exactly once.
    EXPECT_EQ(capture.Replies, 1);
    return capture;
  }

  TzvTestOwned<TzvRecordReplyTestHandler> Handler;
  TzvTestOwned<TzvLoopbackTransport> Server;
  TzvTestOwned<TzvLoopbackTransport> Client;
};

} // namespace

// ---- on a real table cursor ----------------------------------------------------------------------------------------

class RecordReplyOnTable : public TzvTableCursorFixture {
protected:
  // A cursor of the first session standing on the record aId (read from the beginning).
  TzvServerTableCursor* CursorOn(int32_t aId, TzvAbstractDatabase* aDatabase = nullptr) {
    // A null aDatabase is handed on to Open as it is; RecordReplyOnTable's failure test passes
    // OtherDatabase() to get a cursor that belongs to another session.
    TzvServerTableCursor* c = Open(nullptr, u"", -1, TzvShareMode::smShared, TzvOpenMode::omReadWrite, aDatabase);
    Reposition(c, aId);
    return c;
  }
  // Walks forward from the beginning until the id matches, which leaves the cursor standing on
  // that record. It returns void because ASSERT_EQ and FAIL leave the function with a plain
  // return, so callers go on even after a failure here.
  void Reposition(TzvServerTableCursor* aCursor, int32_t aId) {
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    std::vector<uint8_t> r(aCursor->RecordLength() + 4);
    // The limit of ten reads keeps the search finite; the ids used with it lie within the first
    // few records.
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(aCursor->RecordGetNext(TzvLockType::zvltNoLock, r.data()), 0) << aId;
      if (IdOf(r.data()) == aId) return;
    }
    FAIL() << "no record " << aId;
  }
  // Finds field 0 through the descriptor of the fixture's table, so a record of another table must
  // hold its id at the same place. The value is copied out because its address in the record need
  // not be aligned for an int32_t.
  int32_t IdOf(const uint8_t* aRecord) {
    int32_t id = 0;
    std::memcpy(&id, table->FieldsDescriptor()->GetRecordFieldForFilter(0, aRecord), 4);
    return id;
  }
  // Deletes the record aId in a committed storage transaction, under every cursor standing on it.
  void DeleteThroughEngines(int32_t aId) {
    // Works on the index and record engines directly instead of through a cursor, so a cursor
    // standing on the record is left there. The keys are removed with a record rebuilt from aId,
    // which therefore has to yield the same key values as the stored one.
    TzvTestTransaction trans(H.Engine->BufferManager());
    std::vector<uint8_t> record = Record(table, aId);
    const TzvRefNr refNr = refNrs[table][aId];
    EXPECT_EQ(table->IndicesEngine()->DeleteKeys(&trans, refNr, record.data(), nullptr), 0);
    table->RecordEngine()->DeleteRecord(&trans, refNr);
    trans.Commit();
  }
  // The size depends on the cursor, so the tests ask for it instead of fixing a number. RunMode
  // takes 0 to mean that no bookmark part is wanted.
  uint32_t BookmarkSize(TzvServerTableCursor* aCursor) {
    uint32_t size = 0;
    EXPECT_EQ(aCursor->sbcGetBookmarkSize(size), 0);
    return size;
  }
  // Builds the reply of an operation that succeeded without data of its own, in aMode.
  TzvRecordReplyCapture RunMode(TzvServerTableCursor* aCursor, uint8_t aMode, bool aFlip, uint32_t aBookmarkSize,
                                uint32_t* aBufferSize = nullptr, TzvResult aOperationResult = 0) {
    // Id and record length are read before the request, and the lambda captures by value, so the
    // handler body does not depend on this frame. aBufferSize is copied as a pointer and still
    // writes to the caller's variable.
    const TzvBaseID cursorID = aCursor->RemoteID();
    const uint32_t recordSize = aCursor->RecordLength();
    return Server.Run(aCursor->SessionID(), [=](TzvServerCommandHandler* aHandler, TzvDataMessage* aMessage) {
      TzvRecordReply reply;
      InitRecordReply(reply, aHandler);
      // The third argument is the size of the operation's own data, none here, and the fourth is
      // the size of a record read as a follow-up. The buffer is laid out from these numbers, so
      // rrBufferSize can be read straight afterwards.
      SetupRecordReply(reply, aMode, 0, recordSize, aBookmarkSize, aFlip);
      if (aBufferSize != nullptr) *aBufferSize = reply.rrBufferSize;
      // The simulated operation result is stored only after a successful lookup; otherwise it
      // would overwrite the lookup's error and a wrong handle would look like a working operation.
      if (RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID) == 0) reply.rrResult = aOperationResult;
      CheckCacheInvalid(reply, reply.rrMainCacheInfo);
      // The follow-up reads happen inside this call, after the operation's result is settled. A
      // body that sends before setting rrResult would have its reads decided by the wrong result.
      SendRecordReply(reply, aMessage->dmMsg);
    });
  }

  TzvRecordReplyServer Server;
};

// Mode 0 asks for no follow-up at all, so the answer comes back under the request's own id and not
// as 255.
TEST_F(RecordReplyOnTable, TheTestHandlerOwnsItsId) {
  EXPECT_NE(Server.Handler->HandlerOf(cRecordReplyTestMsgID), nullptr);
  auto* c = CursorOn(10);
  const TzvRecordReplyCapture r = RunMode(c, 0, false, 0);
  EXPECT_EQ(r.MsgID, cRecordReplyTestMsgID);
  EXPECT_EQ(r.Error, 0u);
  EXPECT_TRUE(r.Data.empty()) << "a plain reply of an operation without data";
}

// Each mode on a cursor standing on 30: the parts in order (id, result, the record's id or -1 for no record).
TEST_F(RecordReplyOnTable, ModesReadTheirFollowUpRecordsAndStopAtTheFirstFound) {
  struct TExpected {
    uint32_t ID;
    int32_t RecordID; // -1: no record; -2: the bookmark
  };
  // The table holds the ids 10 to 50 in steps of ten. Mode 3 goes to the beginning (769) and reads
  // forward to 10; with flip it goes to the end (771) and reads backward to 50. Mode 6 reads only
  // the next record, 40, and with flip only the prior one, 20; mode 7 is its mirror. The first
  // part of each row is the operation itself, which has no data.
  struct TCase {
    uint8_t Mode;
    bool Flip;
    bool Bookmark;
    std::vector<TExpected> Parts;
  } cases[] = {
      {1, false, false, {{cRecordReplyTestMsgID, -1}, {801, 30}}},
      {1, false, true, {{cRecordReplyTestMsgID, -1}, {801, 30}, {785, -2}}},
      {2, false, true, {{cRecordReplyTestMsgID, -1}, {801, 30}, {785, -2}}},
      {3, false, false, {{cRecordReplyTestMsgID, -1}, {769, -1}, {802 | cRecordReplyBit31, 10}}},
      {3, true, false, {{cRecordReplyTestMsgID, -1}, {771, -1}, {803 | cRecordReplyBit31, 50}}},
      {4, false, false, {{cRecordReplyTestMsgID, -1}, {771, -1}, {803 | cRecordReplyBit31, 50}}},
      {5, false, false, {{cRecordReplyTestMsgID, -1}, {802 | cRecordReplyBit31, 40}}},
      {5, true, false, {{cRecordReplyTestMsgID, -1}, {771, -1}, {803 | cRecordReplyBit31, 50}}},
      {6, false, false, {{cRecordReplyTestMsgID, -1}, {802 | cRecordReplyBit31, 40}}},
      {6, true, true, {{cRecordReplyTestMsgID, -1}, {803 | cRecordReplyBit31, 20}, {785, -2}}},
      {7, false, false, {{cRecordReplyTestMsgID, -1}, {803 | cRecordReplyBit31, 20}}},
      {7, true, false, {{cRecordReplyTestMsgID, -1}, {802 | cRecordReplyBit31, 40}}},
  };
  auto* c = CursorOn(30);
  const uint32_t recordSize = c->RecordLength();
  const uint32_t bookmarkSize = BookmarkSize(c);
  // A size of 0 would switch the bookmark part off, and the rows that expect 785 would then fail
  // for the wrong reason.
  ASSERT_GT(bookmarkSize, 0u);
  for (const TCase& k : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(k.Mode) << " flip " << k.Flip << " bookmark " << k.Bookmark);
    // Each case moves the cursor, for instance to 10 in mode 3, so it has to be put back on 30
    // before the next row.
    Reposition(c, 30);
    uint32_t bufferSize = 0;
    const TzvRecordReplyCapture r = RunMode(c, k.Mode, k.Flip, k.Bookmark ? bookmarkSize : 0, &bufferSize);
    EXPECT_EQ(r.MsgID, 255u);
    EXPECT_EQ(r.Error, 0u);
    // The buffer-size rule: own part, positioning part, read parts with one record, bookmark part.
    const uint32_t positioning = k.Mode == 3 || k.Mode == 4 || (k.Mode == 5 && k.Flip) ? 12 : 0;
    // Counts the headers of all reads that might be tried, not of those that happen: mode 1 may
    // need 801, 802 and 803, mode 5 may need 802 and 803. Only one of them can find a record, so
    // the record size is added once.
    const uint32_t reads = k.Mode == 1 ? 3 : (k.Mode == 5 ? 2 : 1);
    // Mode 1 with a bookmark gives 12 + 36 + recordSize + bookmarkSize + 12, and mode 3 without
    // one gives 12 + 12 + 12 + recordSize.
    EXPECT_EQ(bufferSize, 12 + positioning + 12 * reads + recordSize + (k.Bookmark ? bookmarkSize + 12 : 0));
    // The reply may be shorter than the buffer. In mode 1 a successful 801 leaves the two headers
    // kept for the read-aheads unused, which is 24 bytes.
    EXPECT_LE(r.Data.size(), bufferSize);
    const std::vector<TzvRecordReplyPart> parts = zvRecordReplyParts(r.Data);
    // Has to stop the test on a mismatch, since the loop below uses the same index for both lists.
    ASSERT_EQ(parts.size(), k.Parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].ID, k.Parts[i].ID) << i;
      EXPECT_EQ(parts[i].Result, 0u) << i;
      if (k.Parts[i].RecordID == -1) {
        EXPECT_TRUE(parts[i].Data.empty()) << i;
      } else if (k.Parts[i].RecordID == -2) {
        EXPECT_EQ(parts[i].Data.size(), bookmarkSize);
      } else {
        ASSERT_EQ(parts[i].Data.size(), recordSize) << i;
        EXPECT_EQ(IdOf(parts[i].Data.data()), k.Parts[i].RecordID) << i;
      }
    }
  }
}

// The current record was deleted under the cursor: 801 fails, the read-ahead finds the next record; at the end of
// the table the forward read fails too and the backward read finds the previous one.
TEST_F(RecordReplyOnTable, DeletedCurrentRecordFallsBackToTheReadAhead) {
  // Both cursors are placed before the deletes, because CursorOn finds a record by reading to it
  // and could no longer reach 20 or 50 afterwards.
  auto* mine = CursorOn(20);
  auto* mineAtEnd = CursorOn(50);
  DeleteThroughEngines(20);
  DeleteThroughEngines(50);

  const uint32_t recordSize = mine->RecordLength();
  TzvRecordReplyCapture r = RunMode(mine, 1, false, BookmarkSize(mine));
  std::vector<TzvRecordReplyPart> parts = zvRecordReplyParts(r.Data);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[1].ID, 801u);
  // Results from 256 up count as failures. The smaller values 2, 3 and 4 are answers of the cache
  // protocol and belong to reads that worked, so a check against 0 would not tell the two apart.
  EXPECT_GE(parts[1].Result, 256u) << "the current record is gone";
  EXPECT_TRUE(parts[1].Data.empty());
  EXPECT_EQ(parts[2].ID, 802u | cRecordReplyBit31);
  EXPECT_EQ(parts[2].Result, 0u);
  ASSERT_EQ(parts[2].Data.size(), recordSize);
  EXPECT_EQ(IdOf(parts[2].Data.data()), 30);
  EXPECT_EQ(parts[3].ID, 785u) << "the bookmark follows the record found";

  // With 50 gone nothing lies after this cursor, so 802 fails as well and the backward read 803
  // returns 40. That makes five parts: the operation, three reads and the bookmark.
  r = RunMode(mineAtEnd, 1, false, BookmarkSize(mine));
  parts = zvRecordReplyParts(r.Data);
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[1].ID, 801u);
  EXPECT_GE(parts[1].Result, 256u);
  EXPECT_EQ(parts[2].ID, 802u) << "a failed read-ahead has no bit 31";
  EXPECT_GE(parts[2].Result, 256u);
  EXPECT_TRUE(parts[2].Data.empty());
  EXPECT_EQ(parts[3].ID, 803u | cRecordReplyBit31);
  ASSERT_EQ(parts[3].Data.size(), recordSize);
  EXPECT_EQ(IdOf(parts[3].Data.data()), 40);
  EXPECT_EQ(parts[4].ID, 785u);
}

// A follow-up read would be pointless or misleading after a failed operation. The reply therefore
// stays plain although mode 1 and a bookmark were asked for, and the code travels in Error.
TEST_F(RecordReplyOnTable, FailingOperationOrLookupGoesOutPlainlyUnderItsOwnId) {
  auto* c = CursorOn(30);
  TzvRecordReplyCapture r = RunMode(c, 1, false, BookmarkSize(c), nullptr, zvrcEndOfTable);
  EXPECT_EQ(r.MsgID, cRecordReplyTestMsgID);
  EXPECT_EQ(r.Error, static_cast<uint32_t>(zvrcEndOfTable));
  EXPECT_TRUE(r.Data.empty());

  // A cursor of another session: 9990, no engine call (the record would have been read in mode 2).
  auto* other = CursorOn(30, OtherDatabase());
  // The lookup takes the session from the message and the cursor from its id. Here the id is a
  // real one but the session does not own it, so ownership is what makes the lookup fail.
  const TzvBaseID otherID = other->RemoteID();
  r = Server.Run(c->SessionID(), [&](TzvServerCommandHandler* aHandler, TzvDataMessage* aMessage) {
    TzvRecordReply reply;
    InitRecordReply(reply, aHandler);
    SetupRecordReply(reply, 2, 0, c->RecordLength(), 0, false);
    EXPECT_EQ(RecordReplyLookupCursor(reply, aMessage->dmSessionID, otherID), zvrcInvalidHandle);
    EXPECT_EQ(reply.rrCursor, nullptr);
    // Sent with rrCursor still null: the failed result has to keep SendRecordReply from reading.
    SendRecordReply(reply, aMessage->dmMsg);
  });
  EXPECT_EQ(r.MsgID, cRecordReplyTestMsgID);
  EXPECT_EQ(r.Error, static_cast<uint32_t>(zvrcInvalidHandle));
  EXPECT_TRUE(r.Data.empty());
}

// The reply is freed however the handler is left; the transport answers the exception's code.
TEST_F(RecordReplyOnTable, ExceptionAfterSetupStillFreesTheReply) {
  auto* c = CursorOn(30);
  // Only shows that the first Setup made a buffer. The second InitRecordReply frees that buffer,
  // so the pointer is compared with null and not read through.
  uint8_t* seen = nullptr;
  const TzvRecordReplyCapture r = Server.Run(c->SessionID(), [&](TzvServerCommandHandler* aHandler, TzvDataMessage*) {
    TzvRecordReply reply;
    InitRecordReply(reply, aHandler);
    SetupRecordReply(reply, 1, 64, c->RecordLength(), 0, false);
    seen = reply.rrBuffer;
    // Init again frees the first buffer before it clears the fields.
    InitRecordReply(reply, aHandler);
    EXPECT_EQ(reply.rrBuffer, nullptr);
    // Set up a second time so that the reply holds a buffer when the exception leaves the body;
    // without it the test would end with nothing to free.
    SetupRecordReply(reply, 1, 64, c->RecordLength(), 0, false);
    throw EzvBaseException(zvrcRecordNotFound);
  });
  EXPECT_NE(seen, nullptr);
  // SendRecordReply was not reached, so the one reply that Run counts must have been made from the
  // exception.
  EXPECT_EQ(r.Error, static_cast<uint32_t>(zvrcRecordNotFound));
}

// ---- on a scripted cursor ------------------------------------------------------------------------------------------

namespace {

// The fake cursor with scripted record reads, positioning, bookmark and BLOB batch answers.
class TzvRecordReplyScriptCursor : public TzvFakeCursor {
public:
  using TzvFakeCursor::TzvFakeCursor;

  // The answer of one scripted call. The defaults mean success without touching the caller's
  // buffer.
  struct TStep {
    TzvResult Result = 0;
    std::vector<uint8_t> Record;
  };
  TzvResult RecordGet(TzvLockType, PzvRecordBuffer aData) override { return Play("get", aData); }
  TzvResult RecordGetNext(TzvLockType, PzvRecordBuffer aData) override { return Play("next", aData); }
  TzvResult RecordGetPrior(TzvLockType, PzvRecordBuffer aData) override { return Play("prior", aData); }
  TzvResult SetToBegin() override { return Play("begin", nullptr); }
  TzvResult SetToEnd() override { return Play("end", nullptr); }
  // Not scriptable: it succeeds each time and fills the whole size with 0xB0, so a test can tell
  // bookmark bytes from record bytes in the reply.
  TzvResult GetBookmark(PzvBookmarkBuffer aBookmark, uint32_t aSize) override {
    Journal.push_back("bookmark");
    if (aBookmark != nullptr) std::memset(aBookmark, 0xB0, aSize);
    return 0;
  }
  // Writes the number of requested entries into the journal but answers with BatchAnswer whatever
  // was asked, so a test can return fewer entries than it requested.
  TzvResult BlobBatchProcess(const TzvBlobBatchRequest& aRequest, TzvBlobBatchReply& aReply) override {
    Journal.push_back("batch " + std::to_string(aRequest.bbrqEntries.size()));
    aReply = BatchAnswer;
    return 0;
  }

  // Keyed by the names that Play receives: get, next, prior, begin and end. A call without an
  // entry succeeds and delivers no record.
  std::map<std::string, TStep> Script;
  // The calls in the order in which they arrived. Comparing the whole list also proves which reads
  // were not made.
  std::vector<std::string> Journal;
  TzvBlobBatchReply BatchAnswer;

private:
  // Every scripted call ends here, so journal and answer cannot drift apart. Each call replays the
  // same step however often it is repeated; the script is not used up.
  TzvResult Play(const std::string& aName, PzvRecordBuffer aData) {
    Journal.push_back(aName);
    // The [] operator adds a default step for an unknown name, which is why an unscripted call
    // counts as a success.
    const TStep& s = Script[aName];
    // Positioning calls pass a null buffer and copy nothing. A copy takes up to the cursor's full
    // record length, whatever room the caller meant to give, and the short record size test relies
    // on that.
    if (s.Result == 0 && aData != nullptr && !s.Record.empty())
      std::memcpy(aData, s.Record.data(), std::min<size_t>(s.Record.size(), RecordLength()));
    return s.Result;
  }
};

} // namespace

// The dictionary classes (the fake table's default values) for the life of a test.
struct TzvRecordReplyDictionaryClasses {
  // Meant to be the first member of a fixture: members are built in order and destroyed in
  // reverse, so the classes are registered before the dictionary exists and stay registered until
  // it is gone.
  TzvRecordReplyDictionaryClasses() { zvsdRegisterDictionaryClasses(); }
  ~TzvRecordReplyDictionaryClasses() { zvsdUnregisterDictionaryClasses(); }
};

// Answers come from a script instead of stored data, so each failure and cache state can be set
// exactly. Engine, session, database and cursor hang together in that order, and the requests run
// through Server under the cursor's session and id.
class RecordReplyScripted : public ::testing::Test {
protected:
  void SetUp() override {
    engine.Reset(new TzvFakeServerEngine());
    session = zvOpenFakeSession(*engine);
    database = session->OpenFakeDatabase();
    zvBuildFakeCursorTable(dict);
    // The fake table has to be built into dict first, as the cursor is created from it. The cursor
    // is not freed by this fixture; TearDown only closes the session and frees the engine.
    cursor = zvCreateServerObject<TzvRecordReplyScriptCursor>(database, &dict, 0);
    cursor->MakeCacheable();
    // Keys and contents match the default BLOB numbers that Record writes, 100 for the memo and
    // 101 for the picture, so a record built without further arguments refers to BLOBs that can be
    // read.
    cursor->Blobs[100] = TzvBytes{'a', 'b', 'c'};
    cursor->Blobs[101] = TzvBytes{'d', 'e', 'f', 'g'};
  }
  void TearDown() override {
    // The session is still null if SetUp failed before opening it.
    if (session != nullptr) session->Close();
    engine.Free();
  }
  // A record of the fake table: id, reference number, modify LSN, insert LSN 7 and the two BLOB numbers.
  std::vector<uint8_t> Record(int32_t aId, TzvRefNr aRefNr, TzvLSN aModifyLSN, TzvBlobNr aMemo = 100,
                              TzvBlobNr aPic = 101) {
    TzvFieldsDescriptor* f = dict.FieldsDescriptor();
    // The working buffer is four bytes longer than a record; the return statement cuts it back to
    // the exact record length, which the byte comparisons in the tests need.
    std::vector<uint8_t> r(cursor->RecordLength() + 4);
    f->InitRecord(r.data());
    // SetRecordField takes an address, so the fixed value needs a variable. Together with the
    // reference number it forms the record id that the BLOB block carries, for example {500, 7}.
    const TzvLSN insertLSN = 7;
    f->SetRecordField(zvcFakeId, r.data(), &aId);
    f->SetRecordField(zvcFakeRefNr, r.data(), &aRefNr);
    f->SetRecordField(zvcFakeModifyLSN, r.data(), &aModifyLSN);
    f->SetRecordField(zvcFakeInsertLSN, r.data(), &insertLSN);
    f->SetRecordField(zvcFakeMemo, r.data(), &aMemo);
    f->SetRecordField(zvcFakePic, r.data(), &aPic);
    return std::vector<uint8_t>(r.begin(), r.begin() + cursor->RecordLength());
  }

  // Must stay the first member, ahead of the engine and the dictionary.
  TzvRecordReplyDictionaryClasses classes;
  TzvFreeGuard<TzvFakeServerEngine> engine;
  TzvFakeSession* session = nullptr;
  TzvFakeDatabase* database = nullptr;
  TzvDataDictionary dict;
  TzvRecordReplyScriptCursor* cursor = nullptr;
  TzvRecordReplyServer Server;
};

// A plain read whose record (or failure) meets the client's cached version: the answers of the cache protocol.
TEST_F(RecordReplyScripted, CacheAnswersOfAPlainRead) {
  const std::vector<uint8_t> record = Record(1, 500, 9);
  const uint32_t recordSize = cursor->RecordLength();
  // The record read is 500 at LSN 9. A client holding {500, 9} gets result 2 and 16 bytes; with
  // {500, 8} it gets the record and 0. If it names 600, the cursor's answer decides: gone gives 3,
  // still there gives 0, or 4 when Flag is 1. A failed read whose client record is gone is raised
  // by 0xF0, so 8706 becomes 8946.
  struct TCase {
    const char* Name;
    TzvResult ReadResult;
    TzvRecordCacheInfo Client;
    TzvResult ClientGone; // the cursor's answer for the client's record
    int32_t Flag;
    uint32_t Error;
    std::vector<uint8_t> Data; // empty: the record itself; {0}: no data
  } cases[] = {
      {"same version", 0, {500, 9}, 0, 0, 2, zvRecordReplyInfoBytes(500, 9)},
      {"same record, newer", 0, {500, 8}, 0, 0, 0, {}},
      {"other record, client's gone", 0, {600, 3}, zvrcRecordDeleted, 0, 3, {}},
      {"other record, client's there", 0, {600, 3}, 0, 0, 0, {}},
      {"delete form, client's there", 0, {600, 3}, 0, 1, 4, {}},
      {"delete form, client's gone", 0, {600, 3}, zvrcRecordNotFound, 1, 3, {}},
      {"failed read, client's gone",
       zvrcEndOfTable,
       {600, 3},
       zvrcRecordDeleted,
       0,
       8946,
       zvRecordReplyInfoBytes(600, 3)},
      {"failed read, client's there", zvrcEndOfTable, {600, 3}, 0, 0, static_cast<uint32_t>(zvrcEndOfTable), {0}},
      {"failed read, no cache", zvrcEndOfTable, {}, zvrcRecordDeleted, 0, static_cast<uint32_t>(zvrcEndOfTable), {0}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    cursor->Contains.clear();
    // The map is keyed by reference number, and 0 means that the client's record still exists.
    // Both zvrcRecordDeleted and zvrcRecordNotFound count as gone.
    cursor->Contains[600] = k.ClientGone;
    const TzvRecordReplyCapture r =
        Server.Run(cursor->SessionID(), [&](TzvServerCommandHandler* aHandler, TzvDataMessage* aMessage) {
          TzvRecordReply reply;
          InitRecordReply(reply, aHandler);
          // Has to come after InitRecordReply, which clears the fields.
          reply.rrMainCacheInfo = k.Client;
          SetupRecordReply(reply, 0, recordSize, 0, 0, false);
          ASSERT_EQ(RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursor->RemoteID()), 0);
          reply.rrResult = k.ReadResult;
          // A failed read leaves the data area unwritten, just as a real cursor would hand over no
          // record.
          if (k.ReadResult == 0) std::memcpy(reply.DataPtr(), record.data(), recordSize);
          // Two halves of one protocol: the first turns a failed read into a cache answer if the
          // client's record is gone, the second compares a record that was read. The last two rows
          // expect the plain error to come through both unchanged.
          if (!CheckCacheInvalid(reply, reply.rrMainCacheInfo))
            CheckRecordCache(reply, reply.rrMainCacheInfo, nullptr, k.Flag);
          SendRecordReply(reply, aMessage->dmMsg);
        });
    EXPECT_EQ(r.MsgID, cRecordReplyTestMsgID);
    EXPECT_EQ(r.Error, k.Error);
    // A single zero byte is no real answer in this table, so it can serve as the mark for a reply
    // without data, while an empty list already means the record itself.
    if (k.Data == std::vector<uint8_t>{0}) {
      EXPECT_TRUE(r.Data.empty());
    } else if (!k.Data.empty()) {
      EXPECT_EQ(r.Data, k.Data);
    } else {
      // The record, and for results 3 and 4 the cache slot: the client's info when its record is gone, the
      // record's own in the delete form.
      std::vector<uint8_t> expected = record;
      // Results 3 and 4 append 16 bytes behind the record, so the reply is recordSize + 16 long;
      // with result 0 the record stands alone.
      if (k.Error == 3 || k.Error == 4) {
        const std::vector<uint8_t> slot = k.Flag == 1
                                              ? zvRecordReplyInfoBytes(500, 9)
                                              : zvRecordReplyInfoBytes(k.Client.rciRefNr, k.Client.rciModifyLSN);
        expected.insert(expected.end(), slot.begin(), slot.end());
      }
      EXPECT_EQ(r.Data, expected);
    }
  }
}

// The record BLOB data block: which marked BLOBs are sent when the client's cache names the same record.
TEST_F(RecordReplyScripted, RecordBlobDataSkipsTheBlobsTheClientHolds) {
  struct TBlob {
    int32_t Field;
    TzvBlobNr BlobNr;
    std::string Content;
  };
  const TBlob memo{zvcFakeMemo, 100, "abc"}, pic{zvcFakePic, 101, "defg"};
  // Marked counts BLOB fields, not table fields: bit 0 is the memo and bit 1 the picture, so 2
  // sends the picture only. Known numbers match in any position: with {555, 101} the memo's 100 is
  // in neither place and is sent, while 101 is found and left out.
  struct TCase {
    const char* Name;
    uint32_t Marked;
    bool Cached; // the client holds this very version
    std::vector<TzvBlobNr> Known;
    bool MemoMissing;
    std::vector<TBlob> Sent;
  } cases[] = {
      {"both marked, nothing cached", 3, false, {}, false, {memo, pic}},
      {"only the picture marked", 2, false, {}, false, {pic}},
      {"nothing marked", 0, false, {}, false, {}},
      {"memo known", 3, true, {100}, false, {pic}},
      {"both known in field order", 3, true, {100, 101}, false, {}},
      {"both known out of order", 3, true, {101, 100}, false, {}},
      {"first known differs, list found the picture", 3, true, {555, 101}, false, {memo}},
      {"one known that differs", 3, true, {555}, false, {memo, pic}},
      {"known numbers count only for the same record", 3, false, {100, 101}, false, {memo, pic}},
      {"unreadable BLOB dropped", 3, false, {}, true, {pic}},
  };
  const uint32_t recordSize = cursor->RecordLength();
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.Name);
    // The map outlives each row, so the memo is removed and put back, and the row without it
    // cannot affect a later one.
    cursor->Blobs.erase(100);
    if (!k.MemoMissing) cursor->Blobs[100] = TzvBytes{'a', 'b', 'c'};
    const std::vector<uint8_t> record = Record(1, 500, 9);
    // The reply stores only the address of this value, as it does with the known numbers, so both
    // must live until the request is finished.
    const TzvMarkedBlobsByBlobIdx marked{k.Marked};
    const TzvRecordReplyCapture r =
        Server.Run(cursor->SessionID(), [&](TzvServerCommandHandler* aHandler, TzvDataMessage* aMessage) {
          TzvRecordReply reply;
          InitRecordReply(reply, aHandler);
          reply.rrMainCacheInfo = k.Cached ? TzvRecordCacheInfo{500, 9} : TzvRecordCacheInfo{};
          // No marks are passed as a null pointer, not as an empty mask.
          reply.rrMarkedBlobs = k.Marked != 0 ? &marked : nullptr;
          reply.rrKnownBlobCount = static_cast<int32_t>(k.Known.size());
          reply.rrKnownBlobNrs = k.Known.empty() ? nullptr : k.Known.data();
          SetupRecordReply(reply, 0, recordSize, 0, 0, false);
          ASSERT_EQ(RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursor->RemoteID()), 0);
          std::memcpy(reply.DataPtr(), record.data(), recordSize);
          // Record 700 has no entry in Contains, and the expected result 0 shows that it counts as
          // still there. A client record that was gone would give 3 and put a 16-byte slot between
          // the record and the BLOB block.
          if (!k.Cached) {
            // Known numbers without the same record: the client's info names another record.
            reply.rrMainCacheInfo = k.Known.empty() ? TzvRecordCacheInfo{} : TzvRecordCacheInfo{700, 1};
          }
          CheckRecordCache(reply, reply.rrMainCacheInfo, nullptr, 0);
          SendRecordReply(reply, aMessage->dmMsg);
        });
    ASSERT_EQ(r.Error, k.Cached ? 2u : 0u);
    // With result 2 the 16 info bytes take the place of the record, yet the BLOB block still
    // follows them, so the block's start depends on the cache answer.
    const size_t head = k.Cached ? 16 : recordSize;
    ASSERT_GE(r.Data.size(), head);
    if (k.Sent.empty()) {
      EXPECT_EQ(r.Data.size(), head) << "no block when nothing is sent";
      continue;
    }
    const uint8_t* b = r.Data.data() + head;
    // The block is a 24-byte header plus, for each BLOB, 20 bytes and its content. Memo and
    // picture together make 24 + 23 + 24 = 71 bytes.
    size_t expectedSize = head + 24;
    for (const TBlob& s : k.Sent)
      expectedSize += 20 + s.Content.size();
    // Stops the test on a wrong size, because the reads below go through a raw pointer.
    ASSERT_EQ(r.Data.size(), expectedSize);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 4), "BLBS");
    EXPECT_EQ(zvReadUInt32LE(b + 4), k.Sent.size());
    EXPECT_EQ(zvReadInt64LE(b + 8), 500) << "the record's reference number";
    EXPECT_EQ(zvReadInt64LE(b + 16), 7) << "its insert LSN";
    b += 24;
    // The entries must come in field order. Each step moves past the 20-byte head and the content,
    // so one wrong length would also spoil the check of the next entry.
    for (const TBlob& s : k.Sent) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 4), "BLOB");
      EXPECT_EQ(zvReadInt32LE(b + 4), s.Field);
      EXPECT_EQ(zvReadInt64LE(b + 8), s.BlobNr);
      ASSERT_EQ(zvReadUInt32LE(b + 16), s.Content.size());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 20), s.Content.size()), s.Content);
      b += 20 + s.Content.size();
    }
  }
}

// A BLOB batch of 3 entries reserves 26 bytes; answered for one entry it shrinks to 10 and the record follows it.
TEST_F(RecordReplyScripted, BlobBatchReplyShrinksToTheEntriesAnswered) {
  // The reply of a batch is a 2-byte count and 8 bytes for each entry: 2 + 3 * 8 = 26 for the
  // three requested and 2 + 8 = 10 for the one answered.
  TzvBlobBatchRequest request;
  request.bbrqRecID = TzvRecID{500, 7};
  request.bbrqEntries.resize(3);
  for (TzvBlobBatchRequestEntry& e : request.bbrqEntries)
    e.bbrqeFieldNo = zvcFakePic;
  // All eight bytes differ, so a wrong byte order or a shifted offset cannot pass unnoticed.
  cursor->BatchAnswer = {TzvBlobBatchReplyEntry{0x0102030405060708}};
  const std::vector<uint8_t> record = Record(1, 500, 9);
  const uint32_t recordSize = cursor->RecordLength();
  uint32_t reserved = 0, used = 0;
  intptr_t dataAt = 0;
  const TzvRecordReplyCapture r =
      Server.Run(cursor->SessionID(), [&](TzvServerCommandHandler* aHandler, TzvDataMessage* aMessage) {
        TzvRecordReply reply;
        InitRecordReply(reply, aHandler);
        // Set before SetupRecordReply, which reserves the room for the batch reply from the number
        // of entries. The reply keeps only the pointer, so the request has to outlive it.
        reply.rrBlobBatchRequest = &request;
        SetupRecordReply(reply, 1, recordSize, 0, 0, false);
        reserved = reply.rrBlobBatchReplySize;
        RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursor->RemoteID());
        // Must run before the record is written: it shrinks the batch reply from 26 to 10 bytes
        // and the data start moves with it, from 12 + 26 = 38 to 12 + 10 = 22.
        ProcessBlobBatch(reply);
        used = reply.rrBlobBatchReplySize;
        dataAt = reply.rrData;
        std::memcpy(reply.DataPtr(), record.data(), recordSize);
        // Writes the numbers the batch returned into the record's BLOB fields, so it needs the
        // record in place. The client then receives a record that already refers to the new BLOB.
        ApplyBlobBatch(reply, reply.DataPtr());
        SendRecordReply(reply, aMessage->dmMsg);
      });
  EXPECT_EQ(reserved, 26u);
  EXPECT_EQ(used, 10u);
  EXPECT_EQ(dataAt, 12 + 10);
  ASSERT_EQ(r.MsgID, 255u);
  const std::vector<TzvRecordReplyPart> parts = zvRecordReplyParts(r.Data);
  ASSERT_EQ(parts.size(), 1u) << "mode 1 without a record size reads nothing";
  ASSERT_EQ(parts[0].Data.size(), 10 + recordSize);
  EXPECT_EQ(zvReadUInt16LE(parts[0].Data.data()), 1);
  EXPECT_EQ(zvReadInt64LE(parts[0].Data.data() + 2), 0x0102030405060708);
  // The batch's BLOB number went into the entry's field of the record.
  TzvBlobNr applied = 0;
  // The record begins behind the 10 bytes of the batch reply, so the field is looked up from that
  // offset and not from the start of the part.
  std::memcpy(&applied, dict.FieldsDescriptor()->GetRecordFieldForFilter(zvcFakePic, parts[0].Data.data() + 10), 8);
  EXPECT_EQ(applied, 0x0102030405060708);

  // A failed lookup leaves the batch unprocessed: count 0, the plain failure carries the empty batch reply.
  const TzvRecordReplyCapture failed =
      Server.Run(cursor->SessionID(), [&](TzvServerCommandHandler* aHandler, TzvDataMessage* aMessage) {
        TzvRecordReply reply;
        InitRecordReply(reply, aHandler);
        reply.rrBlobBatchRequest = &request;
        SetupRecordReply(reply, 1, recordSize, 0, 0, false);
        // No cursor has this id, so the lookup fails and the batch must not be carried out.
        RecordReplyLookupCursor(reply, aMessage->dmSessionID, 0x7777);
        ProcessBlobBatch(reply);
        CheckCacheInvalid(reply, reply.rrMainCacheInfo);
        SendRecordReply(reply, aMessage->dmMsg);
      });
  EXPECT_EQ(failed.Error, static_cast<uint32_t>(zvrcInvalidHandle));
  // The reply shrinks to the 2-byte count with value 0, although room for three entries was
  // reserved.
  EXPECT_EQ(failed.Data, (std::vector<uint8_t>{0, 0}));
  // The journal covers both runs: the one entry comes from the first, which shows that the second
  // did not reach the cursor.
  EXPECT_EQ(std::count(cursor->Journal.begin(), cursor->Journal.end(), "batch 3"), 1);
}

// Every failing follow-up part carries a 16-byte cache-invalid answer, the record found carries its cache slot and
// BLOB data: more than the up-front size; the buffer grows and nothing is written past it.
TEST_F(RecordReplyScripted, FailingFollowUpPartsWithCacheAnswersGrowTheBuffer) {
  // The record found is 800 at LSN 4 while the client names 600, so each part has to deal with a
  // client record that differs and, by the Contains entry below, is gone.
  const std::vector<uint8_t> record = Record(2, 800, 4);
  cursor->Script["get"] = {zvrcRecordDeleted, {}};
  cursor->Script["next"] = {zvrcEndOfTable, {}};
  cursor->Script["prior"] = {0, record};
  cursor->Contains[600] = zvrcRecordDeleted;
  const TzvMarkedBlobsByBlobIdx marked{3};
  const uint32_t recordSize = cursor->RecordLength();
  const uint32_t bookmarkSize = 30;
  uint32_t initial = 0, final = 0;
  const TzvRecordReplyCapture r =
      Server.Run(cursor->SessionID(), [&](TzvServerCommandHandler* aHandler, TzvDataMessage* aMessage) {
        TzvRecordReply reply;
        InitRecordReply(reply, aHandler);
        // Used for the follow-up reads, whereas rrMainCacheInfo belongs to the operation itself.
        // It is set before SetupRecordReply so that the size worked out there includes the 16-byte
        // slot.
        reply.rrCacheInfo = TzvRecordCacheInfo{600, 3};
        reply.rrMarkedBlobs = &marked;
        SetupRecordReply(reply, 1, 0, recordSize, bookmarkSize, false);
        initial = reply.rrBufferSize;
        RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursor->RemoteID());
        SendRecordReply(reply, aMessage->dmMsg);
        // Read after sending, because the buffer grows while the follow-up parts are being
        // written.
        final = reply.rrBufferSize;
      });
  EXPECT_EQ(cursor->Journal, (std::vector<std::string>{"get", "next", "prior", "bookmark"}));
  // This is recordSize + 106: 12 for the operation, 36 for three reads, 16 for one cache slot and
  // 42 for the bookmark. The two failing parts add 16 bytes each and the BLOB block at least 24,
  // so the reply cannot fit.
  EXPECT_EQ(initial, 12 + 3 * 12 + recordSize + 16 + bookmarkSize + 12);
  EXPECT_GT(final, initial);
  ASSERT_EQ(r.MsgID, 255u);
  const std::vector<TzvRecordReplyPart> parts = zvRecordReplyParts(r.Data);
  ASSERT_EQ(parts.size(), 5u);
  const std::vector<uint8_t> clientInfo = zvRecordReplyInfoBytes(600, 3);
  // With cache info in play the read parts use other ids, each 1280 higher: 801 becomes 2081, 802
  // becomes 2082 and 803 becomes 2083. Bit 31 still marks the read-ahead that found a record.
  EXPECT_EQ(parts[1].ID, 2081u);
  EXPECT_EQ(parts[1].Result, 8948u);
  EXPECT_EQ(parts[1].Data, clientInfo);
  EXPECT_EQ(parts[2].ID, 2082u);
  EXPECT_EQ(parts[2].Result, 8946u);
  EXPECT_EQ(parts[2].Data, clientInfo);
  EXPECT_EQ(parts[3].ID, 2083u | cRecordReplyBit31);
  EXPECT_EQ(parts[3].Result, 3u) << "the client's record is gone";
  ASSERT_GE(parts[3].Data.size(), recordSize + 16 + 24);
  EXPECT_TRUE(std::equal(record.begin(), record.end(), parts[3].Data.begin()));
  EXPECT_EQ(std::vector<uint8_t>(parts[3].Data.begin() + recordSize, parts[3].Data.begin() + recordSize + 16),
            clientInfo);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(parts[3].Data.data() + recordSize + 16), 4), "BLBS");
  EXPECT_EQ(parts[4].ID, 785u);
  // Being the last part, an untouched bookmark also shows that the growth moved what had been
  // written before it intact.
  EXPECT_EQ(parts[4].Data, std::vector<uint8_t>(bookmarkSize, 0xB0));
}

// Modes without a current-record read start with the first read-ahead; each step reads only when every step before
// failed; a filter time-out ends the reading; a failed positioning stops everything after it; the bookmark follows
// only a part that succeeded.
TEST_F(RecordReplyScripted, ReadAheadStepsRunOnlyAfterFailures) {
  const std::vector<uint8_t> record = Record(3, 900, 5);
  // Begin, Get, Next and Prior are the scripted results, and Journal lists the calls that may
  // follow from them. In mode 1, a failed get and next lead on to prior, and with flip prior is
  // tried first. Mode 2 has no read-ahead, so its failed get ends the reply at 801.
  struct TCase {
    uint8_t Mode;
    bool Flip;
    TzvResult Begin, Get, Next, Prior;
    std::vector<std::string> Journal;
    uint32_t LastPartID;
  } cases[] = {
      {5, false, 0, 0, zvrcEndOfTable, 0, {"next", "prior", "bookmark"}, 785},
      {5, false, 0, 0, 0, 0, {"next", "bookmark"}, 785},
      {5, true, 0, 0, 0, 0, {"end", "prior", "bookmark"}, 785},
      {5, false, 0, 0, zvrcFilterTimeout, 0, {"next"}, 802},
      {3, false, zvrcEndOfTable, 0, 0, 0, {"begin"}, 769},
      {3, false, 0, 0, zvrcEndOfTable, 0, {"begin", "next"}, 802},
      {1, false, 0, zvrcRecordDeleted, zvrcEndOfTable, zvrcEndOfTable, {"get", "next", "prior"}, 803},
      {1, true, 0, zvrcRecordDeleted, 0, 0, {"get", "prior", "bookmark"}, 785},
      {2, false, 0, zvrcRecordDeleted, 0, 0, {"get"}, 801},
  };
  const uint32_t recordSize = cursor->RecordLength();
  for (const TCase& k : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(k.Mode) << " flip " << k.Flip << " begin " << k.Begin << " get "
                                    << k.Get << " next " << k.Next);
    // Without this the calls of earlier rows would stay in the list and the comparison would fail
    // from the second row on.
    cursor->Journal.clear();
    cursor->Script["begin"] = {k.Begin, {}};
    cursor->Script["get"] = {k.Get, record};
    cursor->Script["next"] = {k.Next, record};
    cursor->Script["prior"] = {k.Prior, record};
    const TzvRecordReplyCapture r =
        Server.Run(cursor->SessionID(), [&](TzvServerCommandHandler* aHandler, TzvDataMessage* aMessage) {
          TzvRecordReply reply;
          InitRecordReply(reply, aHandler);
          SetupRecordReply(reply, k.Mode, 0, recordSize, 24, k.Flip);
          RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursor->RemoteID());
          SendRecordReply(reply, aMessage->dmMsg);
        });
    EXPECT_EQ(r.MsgID, 255u);
    EXPECT_EQ(cursor->Journal, k.Journal);
    const std::vector<TzvRecordReplyPart> parts = zvRecordReplyParts(r.Data);
    ASSERT_FALSE(parts.empty());
    // Bit 31 is masked out so that the table can name plain ids; the other tests check the bit
    // itself.
    EXPECT_EQ(parts.back().ID & ~cRecordReplyBit31, k.LastPartID);
    for (const TzvRecordReplyPart& p : parts) {
      // No client cache info is set here, so a failure has no version to send back and its part is
      // just the header.
      if (p.Result >= 256) {
        EXPECT_TRUE(p.Data.empty()) << "a failing part carries nothing";
      }
    }
  }
  // Mode 8 reads no record: only the bookmark follows.
  cursor->Journal.clear();
  // With no record size given and no read in this mode, the buffer needs only the operation's
  // header, the 24 bookmark bytes and the bookmark's header, 48 in all.
  const TzvRecordReplyCapture r =
      Server.Run(cursor->SessionID(), [&](TzvServerCommandHandler* aHandler, TzvDataMessage* aMessage) {
        TzvRecordReply reply;
        InitRecordReply(reply, aHandler);
        SetupRecordReply(reply, 8, 0, 0, 24, false);
        EXPECT_EQ(reply.rrBufferSize, 12u + 24 + 12);
        RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursor->RemoteID());
        SendRecordReply(reply, aMessage->dmMsg);
      });
  EXPECT_EQ(cursor->Journal, (std::vector<std::string>{"bookmark"}));
  const std::vector<TzvRecordReplyPart> parts = zvRecordReplyParts(r.Data);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].ID, 785u);
  EXPECT_EQ(parts[1].Data.size(), 24u);
}

// The request log of the follow-up parts: captions, result lines, the record field by field, the cache answers.
TEST_F(RecordReplyScripted, RequestLogOfRecordParts) {
  // Local to the test, while the handler belongs to the fixture and lives longer. The log
  // therefore has to be taken from the handler again before the test ends.
  TzvTestOwned<TzvLoopbackLog> log(new TzvLoopbackLog());
  Server.Handler->SetEventLog(log.Get());
  Server.Handler->SetEventLogEnabled(true);
  const std::vector<uint8_t> record = Record(2, 800, 4);
  // The failing read and the successful one after it put both kinds of logged part into a single
  // reply.
  cursor->Script["get"] = {zvrcRecordDeleted, {}};
  cursor->Script["next"] = {0, record};
  cursor->Contains[600] = zvrcRecordDeleted;
  const uint32_t recordSize = cursor->RecordLength();
  Server.Run(cursor->SessionID(), [&](TzvServerCommandHandler* aHandler, TzvDataMessage* aMessage) {
    TzvRecordReply reply;
    InitRecordReply(reply, aHandler);
    reply.rrCacheInfo = TzvRecordCacheInfo{600, 3};
    SetupRecordReply(reply, 1, 0, recordSize, 0, false);
    RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursor->RemoteID());
    SendRecordReply(reply, aMessage->dmMsg);
  });
  // Detached before the entries are read, and before the log is destroyed at the end of the test.
  Server.Handler->SetEventLog(nullptr);
  std::vector<TzvString> lines;
  for (const TzvLoopbackLog::TEntry& e : log->Entries()) {
    EXPECT_EQ(e.Category, u"commandhandler");
    lines.push_back(e.Text);
  }
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], u"CursorRecordGetCached (multipart)");
  // $22F4 is 8948, the result raised to its cache-invalid form, so the log shows the code the
  // client gets and not the cursor's own.
  EXPECT_EQ(lines[1], u"*ERROR* $22F4 [Cache is invalid: Record/Key deleted.]");
  EXPECT_EQ(lines[2], u"  Invalid");
  EXPECT_EQ(lines[3], u"  RefNr             [600 / $258 -> 0:600]");
  EXPECT_EQ(lines[4], u"  LSN               [3]");
  EXPECT_EQ(lines[5], u"CursorRecordGetNextCached (multipart)");
  EXPECT_EQ(lines[6], u"-OK[CacheInvalid]-");
  EXPECT_EQ(lines[7], u"  Record");
  // The whole record is a single log entry, so its field lines are searched for within lines[8]
  // and not compared as separate entries.
  for (const char16_t* field : {u"    Field #0   'Id'                     zvtInt32      [2]",
                                u"    Field #1   'Memo'                   zvtBlobMemo   [*** BLOB ***]",
                                u"    Field #3   '$RefNr'                 zvtRefNr      [800]"})
    EXPECT_NE(lines[8].find(field), TzvString::npos) << zvStringToUtf8(field);
  EXPECT_EQ(lines[9], u"  Invalid") << "the cache slot of result 3";
  EXPECT_EQ(lines[11], u"  LSN               [3]");
}

// A record size below the cursor's record length (which the handlers refuse before) still never lets the cursor
// write past the buffer: the part carries the size asked for.
TEST_F(RecordReplyScripted, ShortRecordSizeNeverLetsTheCursorWritePastTheBuffer) {
  const std::vector<uint8_t> record = Record(4, 901, 6);
  // Play copies the full record length into the buffer it is given, although only 8 bytes are
  // asked for below. The cursor must therefore be handed a place that holds a whole record.
  cursor->Script["get"] = {0, record};
  const TzvRecordReplyCapture r =
      Server.Run(cursor->SessionID(), [&](TzvServerCommandHandler* aHandler, TzvDataMessage* aMessage) {
        TzvRecordReply reply;
        InitRecordReply(reply, aHandler);
        SetupRecordReply(reply, 2, 0, 8, 0, false);
        RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursor->RemoteID());
        SendRecordReply(reply, aMessage->dmMsg);
      });
  const std::vector<TzvRecordReplyPart> parts = zvRecordReplyParts(r.Data);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].ID, 801u);
  // The client gets the first 8 bytes of the record, cut to the size asked for and without any
  // error.
  EXPECT_EQ(parts[1].Data, std::vector<uint8_t>(record.begin(), record.begin() + 8));
}

// The log helpers of BLOB data, BLOB batches and record batches, golden.
TEST_F(RecordReplyScripted, RequestLogOfBlobsAndBatches) {
  TzvTestOwned<TzvLoopbackLog> log(new TzvLoopbackLog());
  // The log helpers are called directly on the handler; no request is sent, so each block of bytes
  // below is built by hand in its wire form.
  TzvRecordReplyTestHandler& h = *Server.Handler;
  h.SetEventLog(log.Get());
  h.SetEventLogEnabled(true);

  // The value 2 sets bit 1, which is the second BLOB field, so the log names index 1 and Pic
  // although only one BLOB is marked.
  h.LogMarkedBlobs(u"", cursor, TzvMarkedBlobsByBlobIdx{2});
  // A record BLOB data block with one entry.
  std::vector<uint8_t> block = {'B', 'L', 'B', 'S', 1, 0, 0, 0};
  // Fills the header up to its 24 bytes; the reference number and the insert LSN are then written
  // at offsets 8 and 16.
  block.resize(24);
  zvWriteInt64LE(block.data() + 8, 500);
  zvWriteInt64LE(block.data() + 16, 7);
  // The mark, field 2, BLOB number 101 in eight bytes, the length 3 and the content: 20 + 3 bytes,
  // which makes the whole block 47 bytes long.
  const uint8_t entry[] = {'B', 'L', 'O', 'B', 2, 0, 0, 0, 101, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'x', 'y', 'z'};
  block.insert(block.end(), std::begin(entry), std::end(entry));
  h.LogRecordBlobData(u"", block.data(), static_cast<uint32_t>(block.size()));
  TzvBlobBatchRequest request;
  request.bbrqRecID = TzvRecID{500, 7};
  // The entry's state is not set here, so the line with cbsiCreated shows the default of a new
  // entry.
  request.bbrqEntries.resize(1);
  request.bbrqEntries[0].bbrqeFieldNo = 2;
  request.bbrqEntries[0].bbrqeBlobNr = 101;
  request.bbrqEntries[0].bbrqeFileName = u"pic.bin";
  h.LogBlobBatchRequest(u"", request);
  // A count of 1 in two bytes and then the number $66, which is 102, in eight, all little-endian.
  const uint8_t batchReply[] = {1, 0, 0x66, 0, 0, 0, 0, 0, 0, 0};
  h.LogBlobBatchReply(u"", batchReply, sizeof batchReply);
  // A record batch of one record.
  const std::vector<uint8_t> record = Record(5, 500, 9);
  // Twelve bytes come before the record: the first four stay 0 and are logged as the inner error,
  // offset 4 holds the count of records and offset 8 the length of the record that follows.
  std::vector<uint8_t> batch(12);
  zvWriteUInt32LE(batch.data() + 4, 1);
  zvWriteUInt32LE(batch.data() + 8, static_cast<uint32_t>(record.size()));
  batch.insert(batch.end(), record.begin(), record.end());
  h.LogBatchStream(u"", cursor, batch.data(), static_cast<uint32_t>(batch.size()));
  // The log is a local of this test and the handler is not, so the link must be cut before the
  // test returns.
  h.SetEventLog(nullptr);

  std::vector<TzvString> lines;
  for (const TzvLoopbackLog::TEntry& e : log->Entries())
    lines.push_back(e.Text);
  const std::vector<TzvString> expected = {
      u"  MarkedBlobs",
      u"  MarkedBlob #0     [1 -> Pic]",
      u"  RecordBlobData",
      u"  BlobsHeader",
      u"    RecID",
      u"    RefNr           [500 / $1F4 -> 0:500]",
      u"    InsertLSN       [7]",
      u"  BlobHeaders (Count: 1)",
      u"    BlobHeader #0",
      u"    FieldNo         [2]",
      u"    BlobNr          [101 / $65]",
      u"    BlobData",
      u"  BlobBatchReq",
      u"  RefNr             [500 / $1F4 -> 0:500]",
      u"  InsertLSN         [7]",
      u"  Entries (Count: 1)",
      u"    Entry #0",
      u"    BlobStateInfo   [cbsiCreated]",
      u"    FieldNo         [2]",
      u"    BlobNr          [101 / $65]",
      u"    FileName        [pic.bin]",
      u"  BlobBatchRpy",
      u"  Entries (Count: 1)",
      u"    Entry #0",
      u"    BlobNr          [102 / $66]",
      u"  Stream",
      u"    InnerErr        [0 / $0]",
      u"    BlkRdCnt        [1]",
      u"  Entry #0",
      u"    Result          [0 / $0 | -OK-]",
      u"    Record",
  };
  // One entry more than the list: the last holds the text of all record fields and is checked by a
  // search after the loop.
  ASSERT_EQ(lines.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(zvStringToUtf8(lines[i]), zvStringToUtf8(expected[i])) << i;
  EXPECT_NE(lines.back().find(u"      Field #0   'Id'                     zvtInt32    [5]"), TzvString::npos)
      << "nested field lines keep their brackets in the column of the other lines";
}

// The cache protocol on a cacheable table: the follow-up read confirms the client's version, answers a failed read of
// a record since deleted with the client's info, and appends the cache slot when the client's record is gone; the
// delete form appends the deleted record's own info.
TEST_F(RecordReplyOnTable, CacheProtocolOnACacheableTable) {
  // The dictionary is made cacheable in the callback, before the table is created from it; the
  // cursor opened on the table then reports itself as cacheable.
  TzvServerRootTable* t = MakeTable(u"Cached", {}, TzvTableScope::tsPersistent, cById,
                                    [](TzvServerDataDict* aDict) { aDict->MakeCacheable(true); });
  ASSERT_NE(t, nullptr);
  auto* c = Open<TzvGrantingTableCursor>(t);
  // Without this state the cache checks would not apply, and the later comparisons would fail
  // without saying why.
  ASSERT_TRUE(c->States().Contains(TzvAbstractCursorState::acsIsCacheable));
  const uint32_t recordSize = c->RecordLength();
  std::map<int32_t, TzvRecordCacheInfo> infos;
  std::map<int32_t, std::vector<uint8_t>> stored;
  for (int32_t id : {1, 2, 3}) {
    std::vector<uint8_t> r = zvTestCursorRecord(t, id);
    r.resize(recordSize + 4);
    ASSERT_EQ(c->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
  }
  std::vector<uint8_t> r(recordSize + 4);
  ASSERT_EQ(c->SetToBegin(), 0);
  // The cache infos are taken from the records as read back, not from the buffers that were
  // inserted. Any result other than 0 ends the loop, so the count of infos checked below is what
  // shows that all three were read.
  while (c->RecordGetNext(TzvLockType::zvltNoLock, r.data()) == 0) {
    const int32_t id = IdOf(r.data());
    ASSERT_EQ(c->ExtractCacheInfo(r.data(), infos[id]), 0);
    stored[id].assign(r.begin(), r.begin() + recordSize);
  }
  ASSERT_EQ(infos.size(), 3u);
  // Record 2 goes; the client still holds it.
  Reposition(c, 2);
  // Acts on the record the cursor stands on, so the Reposition just before decides which one goes.
  ASSERT_EQ(c->RecordDelete(r.data(), 0), 0) << zvStringToUtf8(LastMessage());
  const TzvRecordCacheInfo gone = infos[2];
  // Secures the ground for the steps below: anything but 0 means that the version the client holds
  // no longer exists.
  ASSERT_NE(c->ContainsCacheInfo(gone), 0);

  const TzvBaseID cursorID = c->RemoteID();
  // Sends one request without data of its own and lets the follow-up read meet the client's info.
  // The cursor must be placed before each call, since the read starts from where it stands.
  auto runMode = [&](uint8_t aMode, const TzvRecordCacheInfo& aClient) {
    return Server.Run(c->SessionID(), [&, aMode](TzvServerCommandHandler* aHandler, TzvDataMessage* aMessage) {
      TzvRecordReply reply;
      InitRecordReply(reply, aHandler);
      reply.rrCacheInfo = aClient;
      SetupRecordReply(reply, aMode, 0, recordSize, 0, false);
      RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID);
      SendRecordReply(reply, aMessage->dmMsg);
    });
  };
  auto bytesOf = [](const TzvRecordCacheInfo& aInfo) {
    return zvRecordReplyInfoBytes(aInfo.rciRefNr, aInfo.rciModifyLSN);
  };

  // The client holds the current version of record 3: result 2 with the 16 bytes.
  Reposition(c, 3);
  // Mode 2 reads only the current record and has no read-ahead, so the reply has two parts and the
  // second is the answer under test.
  std::vector<TzvRecordReplyPart> parts = zvRecordReplyParts(runMode(2, infos[3]).Data);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].ID, 2081u);
  EXPECT_EQ(parts[1].Result, 2u);
  EXPECT_EQ(parts[1].Data, bytesOf(infos[3]));

  // At the end a forward read fails (8706); the client's record is gone: 8706 + 0xF0 with the client's info.
  ASSERT_EQ(c->SetToEnd(), 0);
  // Mode 6 tries only the next record. From the end that fails, and no backward read follows that
  // could hide the failure.
  parts = zvRecordReplyParts(runMode(6, gone).Data);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].ID, 2082u);
  EXPECT_EQ(parts[1].Result, static_cast<uint32_t>(zvrcEndOfTable + 0xF0));
  EXPECT_EQ(parts[1].Result, 8946u);
  EXPECT_EQ(parts[1].Data, bytesOf(gone));

  // Another record is read while the client's is gone: result 3, the record and the client's info.
  Reposition(c, 1);
  // Record 1 is found, but the client named record 2, which was deleted above. It is told both
  // things in one part: the new record and the version it can drop.
  parts = zvRecordReplyParts(runMode(2, gone).Data);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].ID, 2081u);
  EXPECT_EQ(parts[1].Result, 3u);
  std::vector<uint8_t> expected = stored[1];
  const std::vector<uint8_t> slot = bytesOf(gone);
  expected.insert(expected.end(), slot.begin(), slot.end());
  EXPECT_EQ(parts[1].Data, expected);

  // The delete form: record 3 is deleted while the client names record 1, which is still there: result 4 with the
  // deleted record's own info.
  Reposition(c, 3);
  // Both infos are copied before the delete. The client's record 1 must still exist, since a
  // missing one would give result 3 instead of 4.
  const TzvRecordCacheInfo client = infos[1];
  const TzvRecordCacheInfo deletedInfo = infos[3];
  const TzvRecordReplyCapture d =
      Server.Run(c->SessionID(), [&](TzvServerCommandHandler* aHandler, TzvDataMessage* aMessage) {
        TzvRecordReply reply;
        InitRecordReply(reply, aHandler);
        reply.rrMainCacheInfo = client;
        // No room for data is asked for, as the operation returns no record; the reply consists of
        // the 16 info bytes alone.
        SetupRecordReply(reply, 0, 0, 0, 0, false);
        ASSERT_EQ(RecordReplyLookupCursor(reply, aMessage->dmSessionID, cursorID), 0);
        // The delete hands the old record to this local buffer. CheckRecordCache gets it as its
        // third argument because the reply's own data area holds no record; the plain reads above
        // pass null there.
        std::vector<uint8_t> deleted(recordSize + 4);
        reply.rrResult = reply.rrCursor->RecordDelete(deleted.data(), 0);
        if (!CheckCacheInvalid(reply, reply.rrMainCacheInfo))
          CheckRecordCache(reply, reply.rrMainCacheInfo, deleted.data(), 1);
        SendRecordReply(reply, aMessage->dmMsg);
      });
  EXPECT_EQ(d.MsgID, cRecordReplyTestMsgID);
  // Result 4 shows that the delete worked and that the client's record 1 still exists, so the 16
  // bytes name record 3 and not the client's own.
  EXPECT_EQ(d.Error, 4u);
  EXPECT_EQ(d.Data, bytesOf(deletedInfo));
}
