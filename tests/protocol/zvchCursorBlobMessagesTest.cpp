// The cursor BLOB messages through a loopback transport on a real table with a segmented BLOB field, opened by real
// sessions: the three generations end to end, the reply forms on success and failure, the snapshot read's steps, the
// BLOB batch, replace, auto-increment, password change and close, and hostile lengths; and on a scripted cursor what
// each generation hands the engine and the reply forms a table cursor cannot be made to produce.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvTestFreeGuard.h"
#include "zvchProtocolFixture.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFakeCursor.h"
#include "zvsdFakeEngine.h"
#include "zvsdFakeSession.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsrServerDataDict.h"
#include "zvtwWireClient.h"

namespace {

constexpr int32_t cCbmBodyField = 3;
constexpr TzvRecID cCbmInsertRecID{-1, -1};

std::vector<uint8_t> CbmBytes(const std::string& aText) {
  return std::vector<uint8_t>(aText.begin(), aText.end());
}

class CursorBlobMessages : public TzvProtocolFixture {
protected:
  // Opens the database in aSession (the fixture's session when 0), builds the table on first use and opens a cursor.
  TzvBaseID OpenBlobCursor(TzvSessionID aSession = 0) {
    const TzvSessionID session = aSession != 0 ? aSession : SessionID;
    const TzvBaseID dbID = OpenDatabase(session);
    TzvAbstractDatabase* db = nullptr;
    EXPECT_EQ(TzvAbstractServerObject::LookupByID(session, dbID, db), 0);
    if (db == nullptr) return 0;
    if (!fBuilt) {
      auto dict = TzvStorageRoad::NewDictionary();
      TzvFieldsDescriptor* f = dict->FieldsDescriptor();
      f->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
      f->AddField(u"Counter", u"", TzvFieldType::zvtAutoInc, 0, 0, false);
      auto* blobs = static_cast<TzvHeapBlobDescriptor*>(dict->AddBlobDescriptor());
      blobs->SetBlobEngine(u"sw5zCbqklxo");
      blobs->AddHeapDescriptor()->AddBlockHeapDescriptor();
      EXPECT_EQ(static_cast<TzvServerDatabase*>(db)->Folder()->sfTableBuild(false, u"Docs", TzvString(), false,
                                                                             dict.get(), TzvTableScope::tsPersistent),
                0);
      fBuilt = true;
    }
    TzvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(db->CursorOpen(cursor, u"Docs", TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000,
                             u"ByID", -1, false, {}, 0, nullptr),
              0);
    return cursor != nullptr ? cursor->RemoteID() : 0;
  }

  TzvProtocolReply SendWire(const TzvWireRequest& aRequest, TzvSessionID aSession = 0) {
    return Send(aRequest.MsgID, aRequest.Body, aSession);
  }

  TzvWireBlobArgs Args(TzvBaseID aCursorID, TzvMsgID aMsgID) const {
    TzvWireBlobArgs a;
    a.CursorID = aCursorID;
    if (aMsgID >= zvnmCursorBlobCreate2) a.FieldNo = cCbmBodyField;
    if (aMsgID >= zvnmCursorBlobCreate3 || aMsgID == zvnmCursorBlobReplace) a.RecID = cCbmInsertRecID;
    return a;
  }

  // A new BLOB holding aText, made through the third generation.
  TzvBlobNr NewBlob(TzvBaseID aCursorID, const std::string& aText, TzvSessionID aSession = 0) {
    TzvProtocolReply r =
        SendWire(zvWireCursorBlob(zvnmCursorBlobCreate3, Args(aCursorID, zvnmCursorBlobCreate3)), aSession);
    EXPECT_EQ(r.Code, 0u);
    EXPECT_EQ(r.Data.size(), 8u);
    const TzvBlobNr nr = r.Data.size() == 8 ? zvReadInt64LE(r.Data.data()) : 0;
    TzvWireBlobArgs w = Args(aCursorID, zvnmCursorBlobWrite3);
    w.BlobNr = nr;
    w.Data = CbmBytes(aText);
    w.Len = static_cast<int32_t>(aText.size());
    EXPECT_EQ(SendWire(zvWireCursorBlob(zvnmCursorBlobWrite3, w), aSession).Code, 0u);
    return nr;
  }

  bool fBuilt = false;
};

// The third generation serves the whole life of a BLOB; the first two name a BLOB by number alone (no record
// identity), which a table cursor refuses for clients with 9986, in the failure form of each reply.
TEST_F(CursorBlobMessages, EveryGenerationServesItsRequestsInItsReplyForms) {
  const TzvBaseID cursor = OpenBlobCursor();
  ASSERT_NE(cursor, 0u);
  TzvProtocolReply created = SendWire(zvWireCursorBlob(zvnmCursorBlobCreate3, Args(cursor, zvnmCursorBlobCreate3)));
  ASSERT_EQ(created.Code, 0u);
  ASSERT_EQ(created.Data.size(), 8u);
  const TzvBlobNr nr = zvReadInt64LE(created.Data.data());
  EXPECT_NE(nr, 0);
  TzvWireBlobArgs w = Args(cursor, zvnmCursorBlobWrite3);
  w.BlobNr = nr;
  w.Data = CbmBytes("hello world");
  w.Len = 11;
  TzvProtocolReply written = SendWire(zvWireCursorBlob(zvnmCursorBlobWrite3, w));
  EXPECT_EQ(written.Code, 0u);
  EXPECT_TRUE(written.Data.empty());
  // A read asking for more than the BLOB holds states what it read.
  TzvWireBlobArgs rd = Args(cursor, zvnmCursorBlobRead3);
  rd.BlobNr = nr;
  rd.Offset = 6;
  rd.Len = 100;
  TzvProtocolReply read = SendWire(zvWireCursorBlob(zvnmCursorBlobRead3, rd));
  EXPECT_EQ(read.Code, 0u);
  ASSERT_EQ(read.Data.size(), 13u + 5);
  EXPECT_EQ(zvReadUInt32LE(read.Data.data()), 5u);
  EXPECT_EQ(std::vector<uint8_t>(read.Data.begin() + 4, read.Data.begin() + 13), std::vector<uint8_t>(9, 0));
  EXPECT_EQ(std::string(read.Data.begin() + 13, read.Data.end()), "world");
  TzvWireBlobArgs ln = Args(cursor, zvnmCursorBlobGetLength3);
  ln.BlobNr = nr;
  TzvProtocolReply length = SendWire(zvWireCursorBlob(zvnmCursorBlobGetLength3, ln));
  EXPECT_EQ(length.Code, 0u);
  ASSERT_EQ(length.Data.size(), 13u);
  EXPECT_EQ(zvReadUInt32LE(length.Data.data()), 11u);
  TzvWireBlobArgs tr = Args(cursor, zvnmCursorBlobTruncate3);
  tr.BlobNr = nr;
  tr.BlobLength = 5;
  EXPECT_EQ(SendWire(zvWireCursorBlob(zvnmCursorBlobTruncate3, tr)).Code, 0u);
  length = SendWire(zvWireCursorBlob(zvnmCursorBlobGetLength3, ln));
  ASSERT_EQ(length.Data.size(), 13u);
  EXPECT_EQ(zvReadUInt32LE(length.Data.data()), 5u);

  // The bare-number generations: refused, each in its failure form.
  struct Case {
    TzvMsgID ID;
    size_t Size;
  };
  const Case bare[] = {{zvnmCursorBlobRead, 0},      {zvnmCursorBlobRead2, 0},      {zvnmCursorBlobWrite, 0},
                       {zvnmCursorBlobWrite2, 0},    {zvnmCursorBlobGetLength, 4},  {zvnmCursorBlobGetLengthEx, 4},
                       {zvnmCursorBlobGetLength2, 4}, {zvnmCursorBlobTruncate, 0}, {zvnmCursorBlobTruncate2, 0},
                       {zvnmCursorBlobDelete, 0},    {zvnmCursorBlobFree2, 0}};
  for (const Case& c : bare) {
    TzvWireBlobArgs a = Args(cursor, c.ID);
    a.BlobNr = nr;
    a.Len = 3;
    a.Data = CbmBytes("abc");
    TzvProtocolReply r = SendWire(zvWireCursorBlob(c.ID, a));
    EXPECT_EQ(r.Code, static_cast<uint32_t>(zvrcInvalidParameter)) << c.ID;
    EXPECT_EQ(r.Data, std::vector<uint8_t>(c.Size, 0)) << c.ID;
  }
  length = SendWire(zvWireCursorBlob(zvnmCursorBlobGetLength3, ln));
  EXPECT_EQ(zvReadUInt32LE(length.Data.data()), 5u);
  TzvWireBlobArgs del = Args(cursor, zvnmCursorBlobDelete3);
  del.BlobNr = nr;
  EXPECT_EQ(SendWire(zvWireCursorBlob(zvnmCursorBlobDelete3, del)).Code, 0u);
}

// A cursor of another session does not resolve: fixed-size replies go out zero-filled at full size, reads empty.
TEST_F(CursorBlobMessages, AnotherSessionsCursorAnswers9990WithZeroFilledFixedReplies) {
  const TzvSessionID other = LogIn();
  ASSERT_NE(other, 0u);
  const TzvBaseID theirs = OpenBlobCursor(other);
  ASSERT_NE(theirs, 0u);
  const TzvBlobNr nr = NewBlob(theirs, "theirs", other);
  (void)OpenDatabase(); // this session has a database, but not that cursor

  struct Case {
    TzvWireRequest Request;
    size_t Size;
  };
  TzvWireBlobArgs rd = Args(theirs, zvnmCursorBlobRead3);
  rd.BlobNr = nr;
  rd.Len = 10;
  TzvWireBlobArgs snap = Args(theirs, zvnmCursorBlobReadSnapshoted);
  snap.BlobNr = nr;
  snap.Len = 10;
  snap.Snapshot = 1;
  const Case cases[] = {
      {zvWireCursorBlob(zvnmCursorBlobCreate, Args(theirs, zvnmCursorBlobCreate)), 8},
      {zvWireCursorBlob(zvnmCursorBlobGetLength3, rd), 13},
      {zvWireCursorBlob(zvnmCursorBlobRead3, rd), 0},
      {zvWireCursorBlob(zvnmCursorBlobReadSnapshoted, snap), 0},
      {zvWireCursorAutoIncGet(theirs), 4},
      {zvWireCursorBlobBatch(theirs, zvEmptyRecID, {}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Request.MsgID);
    TzvProtocolReply r = SendWire(c.Request);
    EXPECT_EQ(r.Code, static_cast<uint32_t>(zvrcInvalidHandle));
    EXPECT_EQ(r.Data, std::vector<uint8_t>(c.Size, 0));
  }
  // Their BLOB is untouched and still theirs.
  TzvProtocolReply mine = SendWire(zvWireCursorBlob(zvnmCursorBlobRead3, rd), other);
  EXPECT_EQ(mine.Code, 0u);
  EXPECT_EQ(std::string(mine.Data.begin() + 13, mine.Data.end()), "theirs");
}

// A read of a missing BLOB: the first generation sends no data with the failure, the third its zeroed head.
TEST_F(CursorBlobMessages, FailedReadsSendWhatTheirGenerationSends) {
  const TzvBaseID cursor = OpenBlobCursor();
  ASSERT_NE(cursor, 0u);
  const TzvBlobNr missing = NewBlob(cursor, "content") + 0x100000;
  TzvWireBlobArgs r1 = Args(cursor, zvnmCursorBlobRead);
  r1.BlobNr = missing;
  r1.Len = 16;
  TzvProtocolReply failed1 = SendWire(zvWireCursorBlob(zvnmCursorBlobRead, r1));
  EXPECT_NE(failed1.Code, 0u);
  EXPECT_TRUE(failed1.Data.empty());
  TzvWireBlobArgs r3 = Args(cursor, zvnmCursorBlobRead3);
  r3.BlobNr = missing;
  r3.Len = 16;
  r3.HasNewBlobNr = true;
  TzvProtocolReply failed3 = SendWire(zvWireCursorBlob(zvnmCursorBlobRead3, r3));
  EXPECT_NE(failed3.Code, 0u);
  EXPECT_EQ(failed3.Data, std::vector<uint8_t>(13, 0));
}

// The snapshot read's steps: a refused state comes back with 9986, a small BLOB read whole from state 1 needs no close.
TEST_F(CursorBlobMessages, SnapshotReadsAnswerTheirStateAlsoOnFailure) {
  const TzvBaseID cursor = OpenBlobCursor();
  ASSERT_NE(cursor, 0u);
  const TzvBlobNr nr = NewBlob(cursor, "snapshot body");
  for (TzvMsgID id : {zvnmCursorBlobReadSnapshoted, zvnmCursorBlobReadSnapshoted2}) {
    SCOPED_TRACE(id);
    const size_t head = id == zvnmCursorBlobReadSnapshoted ? 9 : 18;
    TzvWireBlobArgs a = Args(cursor, id);
    a.BlobNr = nr;
    a.Len = 64;
    a.HasBlobLen = true;
    a.Snapshot = 7;
    TzvProtocolReply refused = SendWire(zvWireCursorBlob(id, a));
    EXPECT_EQ(refused.Code, static_cast<uint32_t>(zvrcInvalidParameter));
    ASSERT_EQ(refused.Data.size(), head);
    EXPECT_EQ(refused.Data[0], 7);

    if (id == zvnmCursorBlobReadSnapshoted) continue; // a bare number: the table cursor refuses it
    a.Snapshot = 1;
    TzvProtocolReply whole = SendWire(zvWireCursorBlob(id, a));
    EXPECT_EQ(whole.Code, 0u);
    ASSERT_EQ(whole.Data.size(), head + 13);
    EXPECT_EQ(whole.Data[0], 2);
    EXPECT_EQ(zvReadUInt32LE(whole.Data.data() + 1), 13u);
    EXPECT_EQ(zvReadUInt32LE(whole.Data.data() + 5), 13u);
    EXPECT_EQ(std::string(whole.Data.begin() + static_cast<ptrdiff_t>(head), whole.Data.end()), "snapshot body");
  }
}

// The BLOB batch: an empty request answers no data, three created BLOBs three numbers.
TEST_F(CursorBlobMessages, BlobBatchAnswersOneNumberPerEntry) {
  const TzvBaseID cursor = OpenBlobCursor();
  ASSERT_NE(cursor, 0u);
  TzvProtocolReply none = SendWire(zvWireCursorBlobBatch(cursor, zvEmptyRecID, {}));
  EXPECT_EQ(none.Code, 0u);
  EXPECT_TRUE(none.Data.empty());

  std::vector<TzvWireBlobBatchEntry> entries;
  for (const char* text : {"one", "two", "three"})
    entries.push_back({0, 0, cCbmBodyField, CbmBytes(text)});
  TzvProtocolReply three = SendWire(zvWireCursorBlobBatch(cursor, cCbmInsertRecID, entries));
  ASSERT_EQ(three.Code, 0u);
  ASSERT_EQ(three.Data.size(), 26u);
  EXPECT_EQ(zvReadUInt16LE(three.Data.data()), 3);
  TzvWireBlobArgs rd = Args(cursor, zvnmCursorBlobRead3);
  rd.Len = 16;
  rd.BlobNr = zvReadInt64LE(three.Data.data() + 2 + 16);
  TzvProtocolReply third = SendWire(zvWireCursorBlob(zvnmCursorBlobRead3, rd));
  EXPECT_EQ(third.Code, 0u);
  EXPECT_EQ(std::string(third.Data.begin() + 13, third.Data.end()), "three");
}

// Replace answers the BLOB number also when it fails: refused by the engine (the BLOB belongs to no record yet), or
// on a cursor that does not resolve.
TEST_F(CursorBlobMessages, ReplaceAnswersTheBlobNumberWhateverTheResult) {
  const TzvBaseID cursor = OpenBlobCursor();
  ASSERT_NE(cursor, 0u);
  const TzvBlobNr nr = NewBlob(cursor, "before");
  TzvWireBlobArgs a = Args(cursor, zvnmCursorBlobReplace);
  a.BlobNr = nr;
  a.Data = CbmBytes("after!");
  a.Len = 6;
  TzvProtocolReply refused = SendWire(zvWireCursorBlob(zvnmCursorBlobReplace, a));
  EXPECT_NE(refused.Code, 0u);
  TzvWireTypedReader refusedReader(refused.Data);
  EXPECT_EQ(refusedReader.R().ReadInt64(), nr);
  EXPECT_TRUE(refusedReader.Done());

  a.CursorID = cursor + 1000; // not a cursor of this session
  a.BlobNr = 0x123456789LL;
  TzvProtocolReply failed = SendWire(zvWireCursorBlob(zvnmCursorBlobReplace, a));
  EXPECT_EQ(failed.Code, static_cast<uint32_t>(zvrcInvalidHandle));
  TzvWireTypedReader failedReader(failed.Data);
  EXPECT_EQ(failedReader.R().ReadInt64(), 0x123456789LL);
}

// A write whose length reaches past the request is refused before the engine sees it; the BLOB keeps its content.
TEST_F(CursorBlobMessages, WritesLongerThanTheRequestAreRefusedUntouched) {
  const TzvBaseID cursor = OpenBlobCursor();
  ASSERT_NE(cursor, 0u);
  const TzvBlobNr nr = NewBlob(cursor, "intact");
  for (TzvMsgID id : {zvnmCursorBlobWrite, zvnmCursorBlobWrite2, zvnmCursorBlobWrite3, zvnmCursorBlobReplace}) {
    SCOPED_TRACE(id);
    for (int32_t len : {7, 1 << 30, -1}) {
      TzvWireBlobArgs a = Args(cursor, id);
      a.BlobNr = nr;
      a.Data = CbmBytes("XXXXXX");
      a.Len = len;
      TzvProtocolReply r = SendWire(zvWireCursorBlob(id, a));
      EXPECT_EQ(r.Code, static_cast<uint32_t>(zvrcInvalidParameter)) << len;
    }
  }
  // Reads with a negative length or one whose reply would not fit fail without a reply body.
  for (int32_t len : {-1, 0x7FFFFFFF}) {
    TzvWireBlobArgs a = Args(cursor, zvnmCursorBlobRead3);
    a.BlobNr = nr;
    a.Len = len;
    TzvProtocolReply r = SendWire(zvWireCursorBlob(zvnmCursorBlobRead3, a));
    EXPECT_NE(r.Code, 0u) << len;
    EXPECT_TRUE(r.Data.empty());
  }
  TzvWireBlobArgs rd = Args(cursor, zvnmCursorBlobRead3);
  rd.BlobNr = nr;
  rd.Len = 64;
  TzvProtocolReply read = SendWire(zvWireCursorBlob(zvnmCursorBlobRead3, rd));
  ASSERT_EQ(read.Data.size(), 13u + 6);
  EXPECT_EQ(std::string(read.Data.begin() + 13, read.Data.end()), "intact");
  // Truncated packed requests.
  for (TzvMsgID id : {zvnmCursorBlobRead, zvnmCursorBlobWrite, zvnmCursorBlobGetLengthEx, zvnmCursorAutoIncSet}) {
    TzvProtocolReply r = Send(id, IDBody(cursor));
    EXPECT_EQ(r.Code, static_cast<uint32_t>(zvrcInvalidParameter)) << id;
  }
}

// A read of a large length reserves no more than it reads: a 2 MB request for a short BLOB answers its bytes, and a
// BLOB larger than the up-front reserve comes back whole.
TEST_F(CursorBlobMessages, LargeReadsGrowWithTheBytesRead) {
  const TzvBaseID cursor = OpenBlobCursor();
  ASSERT_NE(cursor, 0u);
  std::string big(1536 * 1024, 'b');
  for (size_t i = 0; i < big.size(); i += 4093)
    big[i] = static_cast<char>('a' + i % 26);
  const TzvBlobNr nr = NewBlob(cursor, big);
  for (TzvMsgID id : {zvnmCursorBlobRead3, zvnmCursorBlobReadSnapshoted2}) {
    SCOPED_TRACE(id);
    const size_t head = id == zvnmCursorBlobRead3 ? 13 : 18;
    TzvWireBlobArgs a = Args(cursor, id);
    a.BlobNr = nr;
    a.Len = 2 * 1024 * 1024;
    a.Snapshot = 1;
    TzvProtocolReply r = SendWire(zvWireCursorBlob(id, a));
    EXPECT_EQ(r.Code, 0u);
    ASSERT_EQ(r.Data.size(), head + big.size());
    EXPECT_TRUE(std::equal(big.begin(), big.end(), r.Data.begin() + static_cast<ptrdiff_t>(head)));
    // A Len below the BLOB's size stops there.
    a.Len = 1024 * 1024 + 3;
    r = SendWire(zvWireCursorBlob(id, a));
    ASSERT_EQ(r.Data.size(), head + 1024 * 1024 + 3);
  }
}

// Auto-increment get and set, the password change the table does not offer yet, and close.
TEST_F(CursorBlobMessages, AutoIncPasswordAndClose) {
  const TzvBaseID cursor = OpenBlobCursor();
  ASSERT_NE(cursor, 0u);
  TzvProtocolReply set = SendWire(zvWireCursorAutoIncSet(cursor, 41));
  EXPECT_EQ(set.Code, 0u);
  EXPECT_TRUE(set.Data.empty());
  TzvProtocolReply get = SendWire(zvWireCursorAutoIncGet(cursor));
  EXPECT_EQ(get.Code, 0u);
  ASSERT_EQ(get.Data.size(), 4u);
  EXPECT_EQ(zvReadUInt32LE(get.Data.data()), 41u);

  TzvProtocolReply password = SendWire(zvWireCursorChangePassword(cursor, u"new secret"));
  EXPECT_EQ(password.Code, static_cast<uint32_t>(zvrcCapabilityNotSupported));
  for (const TzvString& line : LogTexts()) EXPECT_EQ(line.find(u"new secret"), TzvString::npos);

  EXPECT_EQ(SendWire(zvWireCursorClose(cursor)).Code, 0u);
  EXPECT_EQ(SendWire(zvWireCursorAutoIncGet(cursor)).Code, static_cast<uint32_t>(zvrcInvalidHandle));
}

} // namespace

// ---- on a scripted cursor ------------------------------------------------------------------------------------------

namespace {

// The fake cursor recording what each BLOB call was given; SameNumber makes reads and lengths answer that the BLOB
// "moved" to the number it was asked for.
class TzvCbmScriptCursor : public TzvFakeCursor {
public:
  using TzvFakeCursor::TzvFakeCursor;
  TzvResult BlobCreate(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr& aBlobNr) override {
    Note(aRecID, aFieldNo);
    return TzvFakeCursor::BlobCreate(aRecID, aFieldNo, aBlobNr);
  }
  TzvResult sbcBlobRead(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen,
                        TzvStream* aStream, bool aReadOrg, TzvNewBlobNr* aNewBlobNr) override {
    Note(aRecID, aFieldNo);
    if (SameNumber && aNewBlobNr != nullptr) *aNewBlobNr = TzvNewBlobNr{aBlobNr, true};
    return TzvFakeCursor::sbcBlobRead(aRecID, aFieldNo, aBlobNr, aOffset, aLen, aStream, aReadOrg, nullptr);
  }
  TzvResult sbcBlobGetLength(const TzvRecID& aRecID, int32_t aFieldNo, TzvBlobNr aBlobNr, uint32_t& aLength,
                             bool aReadOrg, TzvNewBlobNr* aNewBlobNr) override {
    Note(aRecID, aFieldNo);
    if (SameNumber && aNewBlobNr != nullptr) *aNewBlobNr = TzvNewBlobNr{aBlobNr, true};
    return TzvFakeCursor::sbcBlobGetLength(aRecID, aFieldNo, aBlobNr, aLength, aReadOrg, nullptr);
  }
  void Note(const TzvRecID& aRecID, int32_t aFieldNo) {
    Seen.push_back({aFieldNo, aRecID.ridRefNr, aRecID.ridInsertLSN});
  }
  struct TSeen {
    int32_t FieldNo;
    TzvRefNr RefNr;
    TzvLSN InsertLSN;
  };
  std::vector<TSeen> Seen;
  bool SameNumber = false;
};

struct TzvCbmDictionaryClasses {
  TzvCbmDictionaryClasses() { zvsdRegisterDictionaryClasses(); }
  ~TzvCbmDictionaryClasses() { zvsdUnregisterDictionaryClasses(); }
};

class CursorBlobMessagesScripted : public ::testing::Test {
protected:
  void SetUp() override {
    zvstMessagesStart();
    engine.Reset(new TzvFakeServerEngine());
    session = zvOpenFakeSession(*engine);
    database = session->OpenFakeDatabase();
    zvBuildFakeCursorTable(dict);
    cursor = zvCreateServerObject<TzvCbmScriptCursor>(database, &dict, 0);
    cursor->Blobs[100] = TzvBytes{'a', 'b', 'c', 'd', 'e'};
    handler.Reset(new TzvServerCommandHandler());
    server.Reset(new TzvLoopbackTransport());
    server->SetMode(TzvTransportMode::zvtmListen);
    server->SetServerNameRuntime(u"CursorBlobScripted");
    server->SetCommandHandler(handler.Get());
    server->SetActive(true);
    client.Reset(new TzvLoopbackTransport());
    client->Peer = server.Get();
  }
  void TearDown() override {
    client.Free();
    server->SetActive(false);
    server.Free();
    handler.Free();
    if (session != nullptr) session->Close();
    engine.Free();
    zvstMessagesStop();
  }
  TzvProtocolReply SendWire(TzvMsgID aMsgID, TzvWireBlobArgs aArgs) {
    aArgs.CursorID = cursor->RemoteID();
    const TzvWireRequest request = zvWireCursorBlob(aMsgID, aArgs);
    TzvProtocolReply r;
    EXPECT_EQ(client->Request(0, cursor->SessionID(), 0, request.MsgID, 5000, request.Body.data(),
                              static_cast<int32_t>(request.Body.size()), &zvProtocolRecordReply, &r),
              0);
    return r;
  }

  TzvCbmDictionaryClasses classes;
  TzvFreeGuard<TzvFakeServerEngine> engine;
  TzvFakeSession* session = nullptr;
  TzvFakeDatabase* database = nullptr;
  TzvDataDictionary dict;
  TzvCbmScriptCursor* cursor = nullptr;
  TzvTestOwned<TzvServerCommandHandler> handler;
  TzvTestOwned<TzvLoopbackTransport> server;
  TzvTestOwned<TzvLoopbackTransport> client;
};

// The first generation passes field -1 and the empty identity, the second the field, the third both.
TEST_F(CursorBlobMessagesScripted, GenerationsPassTheirFieldAndRecordIdentity) {
  struct Case {
    TzvMsgID ID;
    int32_t FieldNo;
    TzvRefNr RefNr;
    TzvLSN InsertLSN;
  };
  const Case cases[] = {{zvnmCursorBlobCreate, -1, 0, 0},    {zvnmCursorBlobRead, -1, 0, 0},
                        {zvnmCursorBlobGetLength, -1, 0, 0}, {zvnmCursorBlobCreate2, 1, 0, 0},
                        {zvnmCursorBlobRead2, 1, 0, 0},      {zvnmCursorBlobGetLength2, 1, 0, 0},
                        {zvnmCursorBlobCreate3, 1, 5, 7},    {zvnmCursorBlobRead3, 1, 5, 7},
                        {zvnmCursorBlobGetLength3, 1, 5, 7}};
  for (const Case& c : cases) {
    TzvWireBlobArgs a;
    a.FieldNo = 1;
    a.RecID = TzvRecID{5, 7};
    a.BlobNr = 100;
    a.Len = 2;
    cursor->Seen.clear();
    EXPECT_EQ(SendWire(c.ID, a).Code, 0u) << c.ID;
    ASSERT_EQ(cursor->Seen.size(), 1u) << c.ID;
    EXPECT_EQ(cursor->Seen[0].FieldNo, c.FieldNo) << c.ID;
    EXPECT_EQ(cursor->Seen[0].RefNr, c.RefNr) << c.ID;
    EXPECT_EQ(cursor->Seen[0].InsertLSN, c.InsertLSN) << c.ID;
  }
}

// A read of length 0 answers 0 and a zero count; 2197 answers exactly the bytes delivered; 917 counts them.
TEST_F(CursorBlobMessagesScripted, ReadRepliesCarryExactlyTheBytesDelivered) {
  TzvWireBlobArgs a;
  a.BlobNr = 100;
  a.Len = 0;
  TzvProtocolReply empty = SendWire(zvnmCursorBlobRead, a);
  EXPECT_EQ(empty.Code, 0u);
  EXPECT_EQ(empty.Data, std::vector<uint8_t>(4, 0));
  a.Len = 64;
  a.Offset = 1;
  TzvProtocolReply plain = SendWire(zvnmCursorBlobRead2, a);
  EXPECT_EQ(plain.Code, 0u);
  EXPECT_EQ(plain.Data, (std::vector<uint8_t>{'b', 'c', 'd', 'e'}));
  TzvProtocolReply counted = SendWire(zvnmCursorBlobRead, a);
  EXPECT_EQ(counted.Code, 0u);
  EXPECT_EQ(counted.Data, (std::vector<uint8_t>{4, 0, 0, 0, 'b', 'c', 'd', 'e'}));
  // A missing BLOB: 2197 sends nothing with the failure.
  a.BlobNr = 999;
  TzvProtocolReply missing = SendWire(zvnmCursorBlobRead2, a);
  EXPECT_NE(missing.Code, 0u);
  EXPECT_TRUE(missing.Data.empty());
}

// The engine answers the requested number itself as the new one: reads answer no new number, the length query does.
TEST_F(CursorBlobMessagesScripted, ANewNumberEqualToTheRequestedOneCountsOnlyForTheLength) {
  cursor->SameNumber = true;
  TzvWireBlobArgs a;
  a.FieldNo = 1;
  a.RecID = TzvRecID{5, 7};
  a.BlobNr = 100;
  a.Len = 8;
  a.HasNewBlobNr = true;
  TzvProtocolReply read = SendWire(zvnmCursorBlobRead3, a);
  EXPECT_EQ(read.Code, 0u);
  ASSERT_EQ(read.Data.size(), 13u + 5);
  EXPECT_EQ(std::vector<uint8_t>(read.Data.begin() + 4, read.Data.begin() + 13), std::vector<uint8_t>(9, 0));
  a.Snapshot = 1;
  TzvProtocolReply snap = SendWire(zvnmCursorBlobReadSnapshoted2, a);
  ASSERT_EQ(snap.Data.size(), 18u + 5);
  EXPECT_EQ(std::vector<uint8_t>(snap.Data.begin() + 9, snap.Data.begin() + 18), std::vector<uint8_t>(9, 0));
  TzvProtocolReply length = SendWire(zvnmCursorBlobGetLength3, a);
  EXPECT_EQ(length.Code, 0u);
  ASSERT_EQ(length.Data.size(), 13u);
  EXPECT_EQ(zvReadUInt32LE(length.Data.data()), 5u);
  EXPECT_EQ(length.Data[4], 255);
  EXPECT_EQ(zvReadInt64LE(length.Data.data() + 5), 100);
  // Not asked for: nothing answered.
  a.HasNewBlobNr = false;
  length = SendWire(zvnmCursorBlobGetLength3, a);
  EXPECT_EQ(length.Data, (std::vector<uint8_t>{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// A small BLOB read whole from state 1 in the second generation answers state 2 with its total length.
TEST_F(CursorBlobMessagesScripted, SmallSnapshotReadFromStateOneNeedsNoClose) {
  TzvWireBlobArgs a;
  a.FieldNo = 1;
  a.BlobNr = 100;
  a.Len = 32;
  a.Snapshot = 1;
  a.HasBlobLen = true;
  TzvProtocolReply r = SendWire(zvnmCursorBlobReadSnapshoted, a);
  EXPECT_EQ(r.Code, 0u);
  EXPECT_EQ(r.Data, (std::vector<uint8_t>{2, 5, 0, 0, 0, 5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'}));
}

// Every write generation hands the engine the request's bytes; one whose length reaches past them never calls it.
TEST_F(CursorBlobMessagesScripted, WritesReachTheEngineOnlyWithTheirWholeData) {
  for (TzvMsgID id : {zvnmCursorBlobWrite, zvnmCursorBlobWrite2, zvnmCursorBlobWrite3}) {
    SCOPED_TRACE(id);
    TzvWireBlobArgs a;
    a.FieldNo = 1;
    a.RecID = TzvRecID{5, 7};
    a.BlobNr = 100;
    a.Offset = 1;
    a.Data = CbmBytes("XY");
    a.Len = 3;
    cursor->Calls.clear();
    EXPECT_EQ(SendWire(id, a).Code, static_cast<uint32_t>(zvrcInvalidParameter));
    EXPECT_TRUE(cursor->Calls.empty());
    a.Len = 2;
    EXPECT_EQ(SendWire(id, a).Code, 0u);
    EXPECT_EQ(cursor->Calls, (std::vector<std::string>{"BlobWrite 100 1 2"}));
  }
  EXPECT_EQ(cursor->Blobs[100], (TzvBytes{'a', 'X', 'Y', 'd', 'e'}));
}

} // namespace
