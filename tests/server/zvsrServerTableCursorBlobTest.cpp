// The BLOB workers of the table cursor on real tables of a real server engine, opened by real sessions (each with its
// own transaction context and database): verification of BLOB numbers against the record and field, reads that follow
// a record's new BLOB, changes in the write frame, BLOB batches, copies between tables, the handler choice and the
// database's link handler (one cursor per linked table, given up when that table asks its cursors to close).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zvStorageRoad.h"
#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvllStreams.h"
#include "zvsdBatchStream.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsrBlobEngine.h"
#include "zvsrBlobHandlerBase.h"
#include "zvsrBlobHandlerChoice.h"
#include "zvsrBlobHandlerPassthrough.h"
#include "zvsrBlobLinkHandler.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTableCursorWrite.h"
#include "zvsrServerTestUtils.h"
#include "zvsrTestDoubles.h"
#include "zvsrServerTransContext.h"

namespace {

// A handler that vouches only for the BLOBs of a record being inserted, never for a number a stored record does not
// hold (as the caching handlers refuse numbers they do not know), so that the cursor's own answers show: the
// pass-through handler accepts every number.
class TzvStrictBlobHandler : public TzvPassthroughBlobHandler {
public:
  using TzvPassthroughBlobHandler::TzvPassthroughBlobHandler;
  bool BlobVerifyNr(TzvBaseTransaction*, const TzvRecID& aRecID, int32_t, TzvBlobNr) override {
    return ridIsInsert(aRecID);
  }
};

class TzvStrictBlobCursor : public TzvServerTableCursor {
public:
  using TzvServerTableCursor::TzvServerTableCursor;
  void AfterConstruction() override {
    TzvServerTableCursor::AfterConstruction();
    // The pass-through handler is made on first use: there may be none yet.
    if (stcBlobHandler != nullptr) stcBlobHandler->Free();
    stcBlobHandler = zvCreateServerObject<TzvStrictBlobHandler>(this, Table()->BlobEngine(), nullptr,
                                                                Table()->FieldsDescriptor());
  }
};

// The BLOB engines of the tables: segmented (Docs) and simple (Pics).
constexpr const char16_t* cSegmentedBlobs = u"sw5zCbqklxo";
constexpr const char16_t* cSimpleBlobs = u"zv1xSimple";
constexpr int32_t cBlobId = 0, cBlobBody = 3;
constexpr uint32_t cBlobTimeout = 2000;

std::string BlobText(TzvBytesStream& aStream) {
  return std::string(aStream.Bytes().begin(), aStream.Bytes().end());
}

// One real session with its transaction context and the database of the folder.
struct TzvBlobTestSession {
  TzvServerSession* Session = nullptr;
  TzvServerTransContext* Context = nullptr;
  TzvServerDatabase* Database = nullptr;
};

class CursorBlobTest : public ::testing::Test {
protected:
  void SetUp() override {
    Road = std::make_unique<TzvStorageRoad>(Folder.Path());
    A = OpenSession();
    B = OpenSession();
    Build(u"Docs", cSegmentedBlobs);
    Build(u"Pics", cSimpleBlobs);
  }
  void TearDown() override {
    for (TzvServerTableCursor* c : Cursors) c->Free();
    Cursors.clear();
    for (TzvBlobTestSession& s : Sessions) s.Session->Free();
    Sessions.clear();
    Road.reset();
  }

  // Sessions of clients that do not cache BLOBs (below 20000): their cursors get the pass-through handler, so that
  // what is tested is the cursor's work, not a caching handler's.
  TzvBlobTestSession OpenSession(int32_t aClientVersion = 19999) {
    TzvBlobTestSession s;
    s.Session = zvCreateServerObject<TzvServerSession>(Road->Engine(), cBlobTimeout, TzvString(u"blob"), TzvString(),
                                                       TzvString(u"localhost"), aClientVersion);
    TzvAbstractTransContext* context = nullptr;
    EXPECT_EQ(s.Session->TransContextCreate(context, cBlobTimeout), 0);
    s.Context = static_cast<TzvServerTransContext*>(context);
    TzvAbstractDatabase* database = nullptr;
    EXPECT_EQ(s.Session->DatabaseOpen(database, u"Path", zvUtf8ToString(Folder.Path()), s.Context,
                                      TzvOpenMode::omReadWrite, TzvShareMode::smShared, cBlobTimeout),
              0);
    s.Database = static_cast<TzvServerDatabase*>(database);
    Sessions.push_back(s);
    return s;
  }

  // The road's table shape with a BLOB field "Body" and an insert-LSN field (or, aCacheable, the fields and indices
  // of a cacheable table), its BLOBs in the BLOB engine aEngine.
  void Build(const TzvString& aName, const TzvString& aEngine, bool aCacheable = false) {
    auto dict = TzvStorageRoad::NewDictionary();
    TzvFieldsDescriptor* f = dict->FieldsDescriptor();
    f->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
    if (aCacheable)
      dict->MakeCacheable(true);
    else
      static_cast<TzvNextLSNDefaultValueDescriptor*>(
          f->AddField(u"InsLSN", u"", TzvFieldType::zvtInt64, 0, 0, false)
              ->AddDefaultValue(zvNextLSNDefaultValueDescriptorClass))
          ->SetApplyOnModify(false);
    auto* blobs = static_cast<TzvHeapBlobDescriptor*>(dict->AddBlobDescriptor());
    blobs->SetBlobEngine(aEngine);
    if (aEngine == cSegmentedBlobs) blobs->AddHeapDescriptor()->AddBlockHeapDescriptor();
    ASSERT_EQ(A.Database->Folder()->sfTableBuild(false, aName, TzvString(), false, dict.get(),
                                                 TzvTableScope::tsPersistent),
              0)
        << zvStringToUtf8(LastMessage());
  }

  TzvServerTableCursor* Open(const TzvBlobTestSession& aSession, const TzvString& aTable,
                             TzvOpenMode aMode = TzvOpenMode::omReadWrite) {
    TzvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(aSession.Database->CursorOpen(cursor, aTable, TzvString(), aMode, TzvShareMode::smShared, cBlobTimeout,
                                            u"ByID", -1, false, {}, 0, nullptr),
              0)
        << zvStringToUtf8(LastMessage());
    auto* c = static_cast<TzvServerTableCursor*>(cursor);
    if (c != nullptr) Cursors.push_back(c);
    return c;
  }

  // A cursor of aSession with the strict handler.
  TzvServerTableCursor* OpenStrict(const TzvBlobTestSession& aSession, const TzvString& aTable) {
    TzvServerBaseTable* table = nullptr;
    bool readOnly = false;
    EXPECT_EQ(aSession.Database->sdGetTable(table, aTable, TzvString(), false, readOnly, false, false), 0);
    auto* c = zvCreateServerObject<TzvStrictBlobCursor>(aSession.Database, table, cBlobTimeout,
                                                        TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                                        TzvString(u"ByID"), -1, false, false);
    Cursors.push_back(c);
    return c;
  }

  std::vector<uint8_t> NewRecord(TzvServerTableCursor* aCursor, int32_t aId) {
    TzvFieldsDescriptor* f = aCursor->Table()->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
    f->InitRecord(r.data());
    f->SetRecordField(cBlobId, r.data(), &aId);
    return r;
  }
  TzvBlobNr BodyOf(TzvServerTableCursor* aCursor, const std::vector<uint8_t>& aRecord) {
    return zvsrBlobNrOf(aCursor->Table()->FieldsDescriptor(), aRecord.data(), cBlobBody);
  }
  void SetBody(TzvServerTableCursor* aCursor, std::vector<uint8_t>& aRecord, TzvBlobNr aNr) {
    TzvFieldsDescriptor* f = aCursor->Table()->FieldsDescriptor();
    if (aNr == 0)
      f->SetRecordFieldNull(cBlobBody, aRecord.data(), true);
    else
      f->SetRecordField(cBlobBody, aRecord.data(), &aNr);
  }
  // A new BLOB with aText (through the public operations, for a record being inserted).
  TzvBlobNr NewBlob(TzvServerTableCursor* aCursor, const std::string& aText, const TzvRecID& aRecID = zvInsertRecID) {
    TzvBlobNr nr = 0;
    EXPECT_EQ(aCursor->BlobCreate(aRecID, cBlobBody, nr), 0) << zvStringToUtf8(LastMessage());
    if (!aText.empty()) {
      EXPECT_EQ(aCursor->BlobWrite(aRecID, cBlobBody, nr, 0, uint32_t(aText.size()), aText.data()), 0);
    }
    return nr;
  }
  // Inserts record aId with a body of aText (none for an empty text).
  void Insert(TzvServerTableCursor* aCursor, int32_t aId, const std::string& aText) {
    std::vector<uint8_t> r = NewRecord(aCursor, aId);
    SetBody(aCursor, r, aText.empty() ? 0 : NewBlob(aCursor, aText));
    ASSERT_EQ(aCursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
  }
  // Puts aCursor on record aId and reads it; aRecID its identity.
  std::vector<uint8_t> Find(TzvServerTableCursor* aCursor, int32_t aId, TzvRecID& aRecID) {
    std::vector<uint8_t> key = NewRecord(aCursor, aId);
    std::vector<uint8_t> r = NewRecord(aCursor, 0);
    EXPECT_EQ(aCursor->RecordGetForKey(1, 0, false, key.data(), r.data(), true, true), 0);
    aRecID.ridRefNr = aCursor->sacGetRefNr();
    bool isNull = false;
    const int32_t insLSN = aCursor->Table()->SFI()->sfiFields[size_t(TzvSpecialFieldType::sftInsertLSN)];
    aCursor->Table()->FieldsDescriptor()->GetRecordField(insLSN, r.data(), isNull, &aRecID.ridInsertLSN);
    return r;
  }
  std::string Read(TzvServerTableCursor* aCursor, const TzvRecID& aRecID, TzvBlobNr aNr, TzvResult& aResult,
                   TzvNewBlobNr* aNew = nullptr) {
    TzvBytesStream s;
    aResult = aCursor->BlobRead(aRecID, cBlobBody, aNr, 0, 1 << 24, &s, false, aNew);
    return BlobText(s);
  }
  void Close(TzvServerTableCursor* aCursor) {
    std::erase(Cursors, aCursor);
    aCursor->Free();
  }


  TzvTestTempFolder Folder{"zvCursorBlob"};
  std::unique_ptr<TzvStorageRoad> Road;
  std::vector<TzvBlobTestSession> Sessions;
  TzvBlobTestSession A, B;
  std::vector<TzvServerTableCursor*> Cursors;
};

// ---- verification and reads ----------------------------------------------------------------------------------------

TEST_F(CursorBlobTest, AReadByAnOldNumberFollowsTheRecordsNewBlob) {
  TzvServerTableCursor* a = OpenStrict(A, u"Docs");
  Insert(a, 1, "old body");
  TzvRecID id;
  std::vector<uint8_t> r = Find(a, 1, id);
  const TzvBlobNr oldNr = BodyOf(a, r);
  TzvResult result = -1;
  EXPECT_EQ(Read(a, id, oldNr, result), "old body");
  EXPECT_EQ(result, 0);

  // Another session gives the record a new BLOB.
  TzvServerTableCursor* b = Open(B, u"Docs");
  TzvRecID idB;
  std::vector<uint8_t> rb = Find(b, 1, idB);
  const TzvBlobNr newNr = NewBlob(b, "new body", idB);
  SetBody(b, rb, newNr);
  ASSERT_EQ(b->RecordModify(rb.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());

  TzvNewBlobNr followed;
  EXPECT_EQ(Read(a, id, oldNr, result, &followed), "new body");
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(followed.nbnSet);
  EXPECT_EQ(followed.nbnBlobNr, newNr);
  uint32_t length = 0;
  TzvNewBlobNr measured;
  EXPECT_EQ(a->BlobGetLength(id, cBlobBody, oldNr, length, false, &measured), 0);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(measured.nbnBlobNr, newNr);
  // Without the out argument there is nothing to follow; asking whether it changed is never forgiven.
  EXPECT_EQ(Read(a, id, oldNr, result), "");
  EXPECT_EQ(result, zvrcBlobModified);
  bool modified = false;
  EXPECT_EQ(a->BlobModified(id, cBlobBody, oldNr, modified), zvrcBlobModified);
  // The pass-through handler vouches for any number of a record that is still there.
  TzvServerTableCursor* plain = Open(A, u"Docs");
  EXPECT_EQ(Read(plain, id, oldNr, result), "old body");
  EXPECT_EQ(result, 0);
}

TEST_F(CursorBlobTest, ChangesCheckTheNumberAgainstTheRecord) {
  TzvServerTableCursor* a = OpenStrict(A, u"Docs");
  Insert(a, 1, "body");
  TzvRecID id;
  std::vector<uint8_t> r = Find(a, 1, id);
  const TzvBlobNr nr = BodyOf(a, r);
  const char data[] = "xyz";
  // Number 0: 10030 for every change.
  EXPECT_EQ(a->BlobWrite(id, cBlobBody, 0, 0, 3, data), zvrcInvalidBlobHandle);
  EXPECT_EQ(LastMessage(), u"Invalid BLOB handle in record buffer.");
  EXPECT_EQ(a->BlobTruncate(id, cBlobBody, 0, 0), zvrcInvalidBlobHandle);
  EXPECT_EQ(a->BlobDelete(id, cBlobBody, 0), zvrcInvalidBlobHandle);
  EXPECT_EQ(a->BlobFree(id, cBlobBody, 0), zvrcInvalidBlobHandle);
  // A number the record does not hold: 13058, and for free 15493.
  const TzvBlobNr stray = NewBlob(a, "stray");
  EXPECT_EQ(a->BlobWrite(id, cBlobBody, stray, 0, 3, data), zvrcBlobModified);
  EXPECT_EQ(a->BlobTruncate(id, cBlobBody, stray, 0), zvrcBlobModified);
  EXPECT_EQ(a->BlobFree(id, cBlobBody, stray), zvrcSegmentDeleted);
  EXPECT_EQ(LastMessage(), u"Segment has been deleted");
  // The record's own number passes.
  EXPECT_EQ(a->BlobWrite(id, cBlobBody, nr, 4, 3, data), 0);
  TzvResult result = -1;
  EXPECT_EQ(Read(a, id, nr, result), "bodyxyz");
  // A record deleted and inserted again has another insert LSN: its old identity is gone (8708).
  ASSERT_EQ(a->RecordGetForKey(1, 0, false, NewRecord(a, 1).data(), r.data(), true, true), 0);
  ASSERT_EQ(a->RecordDelete(r.data(), 0), 0) << zvStringToUtf8(LastMessage());
  Insert(a, 1, "again");
  EXPECT_EQ(a->BlobWrite(id, cBlobBody, nr, 0, 3, data), zvrcRecordDeleted);
  Read(a, id, nr, result);
  EXPECT_EQ(result, zvrcRecordDeleted);
}

// A BLOB named by number alone passes every record check: refused for clients, kept for the link handler's cursors.
TEST_F(CursorBlobTest, BareBlobNumbersAreRefusedForClientRequests) {
  TzvServerTableCursor* a = Open(A, u"Docs");
  Insert(a, 1, "secret");
  TzvRecID id;
  const TzvBlobNr nr = BodyOf(a, Find(a, 1, id));
  TzvResult result = -1;
  EXPECT_EQ(Read(a, zvEmptyRecID, nr, result), "");
  EXPECT_EQ(result, zvrcInvalidParameter);
  TzvBytesStream s;
  EXPECT_EQ(a->BlobRead(id, -1, nr, 0, 100, &s, false, nullptr), zvrcInvalidParameter);
  EXPECT_EQ(a->BlobWrite(zvEmptyRecID, cBlobBody, nr, 0, 1, "x"), zvrcInvalidParameter);
  EXPECT_EQ(a->BlobDelete(zvEmptyRecID, -1, nr), zvrcInvalidParameter);
  EXPECT_EQ(Read(a, id, nr, result), "secret");
  EXPECT_EQ(result, 0);
}

TEST_F(CursorBlobTest, ARecordBatchCarriesTheBlobsOfRecordsWithoutIdentity) {
  // Docs has no reference-number field: its records carry no identity a client could name, yet a batch asked for
  // BLOBs embeds those of the records it read; the same number from a client stays refused.
  TzvServerTableCursor* a = Open(A, u"Docs");
  Insert(a, 1, "first body");
  Insert(a, 2, "");
  Insert(a, 3, "third body");
  ASSERT_EQ(a->SetToBegin(), 0);
  TzvRecordGetBatchExOptions options;
  options.Include(TzvRecordGetBatchExOption::gboBlobs);
  options.Include(TzvRecordGetBatchExOption::gboBlobNrs);
  TzvBatchStreamAccess* raw = nullptr;
  a->RecordGetBatch(-1, options, raw, -1, true);
  const std::unique_ptr<TzvBatchStreamAccess> access(raw);
  ASSERT_NE(access, nullptr);
  ASSERT_EQ(access->Count(), 3);
  std::vector<std::string> bodies;
  std::vector<TzvBlobNr> numbers;
  TzvBatchStreamEntry entry;
  access->Reset();
  while (access->Next(entry)) {
    TzvBatchBlobAccesses blobs;
    access->GetBlobAccesses(entry, blobs, true);
    for (const TzvBatchBlobAccess& b : blobs) {
      EXPECT_EQ(b.bbaResult, 0u);
      bodies.emplace_back(reinterpret_cast<const char*>(b.bbaBlobData), b.bbaSize);
      numbers.push_back(b.bbaBlobNr);
    }
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{"first body", "third body"}));
  ASSERT_EQ(numbers.size(), 2u);
  TzvResult result = -1;
  EXPECT_EQ(Read(a, zvEmptyRecID, numbers[0], result), "");
  EXPECT_EQ(result, zvrcInvalidParameter);
}

TEST_F(CursorBlobTest, AWriteOnlyCursorReadsNoBlob) {
  TzvServerTableCursor* a = Open(A, u"Docs");
  Insert(a, 1, "hidden");
  TzvRecID id;
  const TzvBlobNr nr = BodyOf(a, Find(a, 1, id));
  a->SetWriteOnly(zvrcInsufficientTableRights, u"No read right");
  TzvResult result = -1;
  EXPECT_EQ(Read(a, id, nr, result), "");
  EXPECT_EQ(result, zvrcInsufficientTableRights);
  uint32_t length = 77;
  EXPECT_EQ(a->BlobGetLength(id, cBlobBody, nr, length, false, nullptr), zvrcInsufficientTableRights);
}

TEST_F(CursorBlobTest, AWritePastFourGigabytesIsRefusedBeforeAnythingChanges) {
  TzvServerTableCursor* a = Open(A, u"Docs");
  Insert(a, 1, "body");
  TzvRecID id;
  const TzvBlobNr nr = BodyOf(a, Find(a, 1, id));
  EXPECT_EQ(a->BlobWrite(id, cBlobBody, nr, UINT32_MAX - 1, 2, "xy"), zvrcInvalidParameter);
  EXPECT_EQ(a->BlobWrite(id, cBlobBody, nr, 4, 1, nullptr), zvrcInvalidParameter);
  TzvResult result = -1;
  EXPECT_EQ(Read(a, id, nr, result), "body");
}

// File BLOBs name files of the folder "BlobFileFolder" only, and only while that folder neither contains nor lies in a
// data folder: else a client could read a table's own files raw.
TEST_F(CursorBlobTest, TheFileBlobFolderMayNotOverlapADataFolder) {
  struct TReset {
    TzvServerEngine* Engine;
    ~TReset() { Engine->SetBlobFileFolder(TzvString()); }
  } reset{Road->Engine()};
  TzvTestTempFolder outside("zvBlobFiles");
  const std::string data = Folder.Path();
  struct TCase {
    std::string Folder;
    bool Used;
  };
  for (const TCase& c : {TCase{outside.Path(), true}, TCase{data + "blobs", false}, TCase{data, false},
                         TCase{data + "..", false}, TCase{"/", false}, TCase{"", false}}) {
    Road->Engine()->SetBlobFileFolder(zvUtf8ToString(c.Folder));
    EXPECT_EQ(!zvFileBlobFolder.empty(), c.Used) << c.Folder;
  }
  // A data folder configured later inside the folder turns file BLOBs off.
  const TzvString dataFolders = Road->Engine()->DataFolders();
  struct TRestore {
    TzvServerEngine* Engine;
    TzvString Folders;
    ~TRestore() { Engine->SetDataFolders(Folders); }
  } restore{Road->Engine(), dataFolders};
  Road->Engine()->SetBlobFileFolder(zvUtf8ToString(outside.Path()));
  EXPECT_EQ(zvsrCheckFileBlobName(u"picture.png"), 0);
  Road->Engine()->SetDataFolders(dataFolders + u";" + zvUtf8ToString(outside.Path() + "db"));
  EXPECT_EQ(zvsrCheckFileBlobName(u"picture.png"), zvrcFileBlobOpen);
  Road->Engine()->SetDataFolders(dataFolders);
  EXPECT_EQ(zvsrCheckFileBlobName(u"picture.png"), 0);
  Road->Engine()->SetBlobFileFolder(TzvString());
  EXPECT_EQ(zvsrCheckFileBlobName(u"picture.png"), zvrcFileBlobOpen);
}

// ---- batches -------------------------------------------------------------------------------------------------------

TEST_F(CursorBlobTest, ABatchCreatesReplacesAndStopsAtTheFirstFailure) {
  TzvServerTableCursor* a = Open(A, u"Docs");
  Insert(a, 1, "first");
  TzvRecID id;
  std::vector<uint8_t> r = Find(a, 1, id);
  const TzvBlobNr nr = BodyOf(a, r);

  TzvBlobBatchRequest request;
  request.bbrqRecID = id;
  TzvBlobBatchRequestEntry create;
  create.bbrqeFieldNo = cBlobBody;
  create.bbrqeStateInfo = TzvCachedBlobStateInfo::cbsiCreated;
  create.bbrqeData = TzvBytes{'n', 'e', 'w'};
  TzvBlobBatchRequestEntry modify = create;
  modify.bbrqeBlobNr = nr;
  modify.bbrqeStateInfo = TzvCachedBlobStateInfo::cbsiModified;
  modify.bbrqeData = TzvBytes{'m', 'o', 'd'};
  request.bbrqEntries = {create, modify};
  TzvBlobBatchReply reply;
  ASSERT_EQ(a->BlobBatchProcess(request, reply), 0) << zvStringToUtf8(LastMessage());
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_NE(reply[0].bbrpeBlobNr, 0);
  EXPECT_EQ(reply[1].bbrpeBlobNr, nr);
  TzvResult result = -1;
  EXPECT_EQ(Read(a, id, nr, result), "mod");

  // A modify with number 0 fails (10030) after the entry before it; the reply counts the entries done.
  TzvBlobBatchRequestEntry broken = modify;
  broken.bbrqeBlobNr = 0;
  request.bbrqEntries = {create, broken, modify};
  EXPECT_EQ(a->BlobBatchProcess(request, reply), zvrcInvalidBlobHandle);
  ASSERT_EQ(reply.size(), 1u);
  // The whole level went back: the BLOB the first entry made is gone, the record's BLOB unchanged.
  uint32_t length = 0;
  EXPECT_NE(a->BlobGetLength(zvInsertRecID, cBlobBody, reply[0].bbrpeBlobNr, length, false, nullptr), 0);
  EXPECT_EQ(Read(a, id, nr, result), "mod");

  // The batch of a record deleted and inserted again: 8708.
  ASSERT_EQ(a->RecordGetForKey(1, 0, false, NewRecord(a, 1).data(), r.data(), true, true), 0);
  ASSERT_EQ(a->RecordDelete(r.data(), 0), 0);
  Insert(a, 1, "");
  request.bbrqEntries = {create};
  EXPECT_EQ(a->BlobBatchProcess(request, reply), zvrcRecordDeleted);
  EXPECT_TRUE(reply.empty());
  // An invalid request (no identity or no entries) does nothing.
  request.bbrqRecID = zvEmptyRecID;
  EXPECT_EQ(a->BlobBatchProcess(request, reply), 0);
}

// A batch insert's records carry their BLOBs as blocks of the stream: each non-empty block becomes a new BLOB of the
// record, an empty one leaves the field NULL.
TEST_F(CursorBlobTest, ABatchInsertStoresTheBlobsItsRecordsCarry) {
  TzvServerTableCursor* a = Open(A, u"Docs");
  const TzvBatchRecordLayout layout = TzvBatchRecordLayout::Of(*a->Table()->FieldsDescriptor());
  ASSERT_EQ(layout.Blobs.size(), 1u);
  const std::string bodies[] = {"the first body", "", std::string(70000, 'z')};
  std::vector<uint8_t> stream(8, 0);
  const uint32_t count = 3;
  std::memcpy(stream.data() + 4, &count, 4);
  for (int32_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> image = NewRecord(a, 100 + i);
    image.resize(static_cast<size_t>(layout.RecordLength));
    SetBody(a, image, 1); // not NULL: the value is replaced by the block's offset
    const auto entry = static_cast<uint32_t>(layout.RecordLength + 4 + bodies[i].size());
    const size_t at = stream.size();
    stream.resize(at + 4 + image.size());
    std::memcpy(stream.data() + at, &entry, 4);
    const auto block = static_cast<uint32_t>(stream.size());
    std::memcpy(image.data() + layout.Blobs[0].Offset, &block, 4);
    std::memcpy(stream.data() + at + 4, image.data(), image.size());
    const auto length = static_cast<uint32_t>(bodies[i].size());
    stream.resize(block + 4 + length);
    std::memcpy(stream.data() + block, &length, 4);
    std::memcpy(stream.data() + block + 4, bodies[i].data(), length);
  }
  TzvMemoryStream batch;
  batch.WriteBuffer(stream.data(), static_cast<int64_t>(stream.size()));
  ASSERT_EQ(a->RecordInsertBatch(&batch), 0) << zvStringToUtf8(LastMessage());
  for (int32_t i = 0; i < 3; ++i) {
    TzvRecID id;
    const std::vector<uint8_t> r = Find(a, 100 + i, id);
    const TzvBlobNr nr = BodyOf(a, r);
    EXPECT_EQ(a->Table()->FieldsDescriptor()->IsRecordFieldNull(cBlobBody, r.data()), bodies[i].empty()) << i;
    if (bodies[i].empty()) continue;
    TzvResult result = -1;
    EXPECT_TRUE(Read(a, id, nr, result) == bodies[i]) << i;
    EXPECT_EQ(result, 0);
  }
}

// A modify sent as a difference carries the numbers of the BLOB batch processed before it into the new record.
TEST_F(CursorBlobTest, ADifferenceModifyAppliesItsBlobBatchToTheNewRecord) {
  Build(u"Cached", cSegmentedBlobs, true);
  TzvServerTableCursor* a = Open(A, u"Cached");
  Insert(a, 1, "");
  TzvRecID id;
  std::vector<uint8_t> r = Find(a, 1, id);
  ASSERT_EQ(BodyOf(a, r), 0);
  TzvBlobBatchRequest request;
  request.bbrqRecID = id;
  TzvBlobBatchRequestEntry create;
  create.bbrqeFieldNo = cBlobBody;
  create.bbrqeStateInfo = TzvCachedBlobStateInfo::cbsiCreated;
  create.bbrqeData = TzvBytes{'d', 'i', 'f', 'f'};
  request.bbrqEntries = {create};
  TzvBlobBatchReply reply;
  ASSERT_EQ(a->BlobBatchProcess(request, reply), 0) << zvStringToUtf8(LastMessage());
  ASSERT_EQ(reply.size(), 1u);

  TzvRecordDiff diff; // nothing changed but the BLOB
  diff.rdBlobBatch.rdbbRequest = &request;
  // Without the reply the batch cannot be applied.
  EXPECT_EQ(a->RecordModify(r.data(), true, &diff), zvrcInvalidParameter);
  diff.rdBlobBatch.rdbbReply = &reply;
  ASSERT_EQ(a->RecordModify(r.data(), true, &diff), 0) << zvStringToUtf8(LastMessage());
  r = Find(a, 1, id);
  EXPECT_EQ(BodyOf(a, r), reply[0].bbrpeBlobNr);
  TzvResult result = -1;
  EXPECT_EQ(Read(a, id, BodyOf(a, r), result), "diff");
}

// ---- copies --------------------------------------------------------------------------------------------------------

TEST_F(CursorBlobTest, CopiesMoveEveryByteInChunksAndKeepFileBlobsReadOnly) {
  TzvServerTableCursor* docs = Open(A, u"Docs");
  TzvServerTableCursor* pics = Open(A, u"Pics");
  // 2.5 MB: three chunks.
  std::string big(2621440 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  Insert(docs, 1, big);
  TzvRecID id;
  const TzvBlobNr src = BodyOf(docs, Find(docs, 1, id));

  ASSERT_EQ(A.Context->TransactionStart(false, false), 0);
  ASSERT_EQ(docs->sbcBeginContentLock(false, false, false), 0);
  ASSERT_EQ(pics->sbcBeginContentLock(true, false, false), 0);
  TzvBlobNr copy = 0, part = 0;
  EXPECT_EQ(pics->sbcBlobCopyPrim(docs, cBlobBody, src, cBlobBody, copy, UINT32_MAX), 0);
  EXPECT_EQ(pics->sbcBlobCopyPrim(docs, cBlobBody, src, cBlobBody, part, 1000), 0);
  // Into an existing, longer BLOB: truncated at the copied length.
  TzvBlobNr longer = 0;
  pics->Table()->BlobEngine()->AddBlob(pics->ActiveTrans(), longer);
  pics->Table()->BlobEngine()->Write(pics->ActiveTrans(), longer, 0, 5000, big.data());
  EXPECT_EQ(pics->sbcBlobCopyContentPrim(docs, cBlobBody, src, cBlobBody, longer, 10), 0);
  // A file BLOB: the same file with -1, an empty BLOB with 0, any other length 10502.
  TzvTestTempFolder files("zvCopyFiles");
  struct TReset {
    ~TReset() { zvFileBlobFolder.clear(); }
  } reset;
  zvFileBlobFolder = zvUtf8ToString(files.Path());
  TzvBlobNr file = 0;
  docs->Table()->BlobEngine()->AddFileBlob(docs->ActiveTrans(), u"picture.png", file);
  TzvBlobNr fileCopy = 0, emptyCopy = 0, refused = 0;
  EXPECT_EQ(pics->sbcBlobCopyPrim(docs, cBlobBody, file, cBlobBody, fileCopy, UINT32_MAX), 0);
  EXPECT_EQ(pics->sbcBlobCopyPrim(docs, cBlobBody, file, cBlobBody, emptyCopy, 0), 0);
  try {
    pics->sbcBlobCopyPrim(docs, cBlobBody, file, cBlobBody, refused, 100);
    ADD_FAILURE() << "a file BLOB copied with a length limit";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcFieldReadOnly);
    EXPECT_NE(std::u16string(e.Message()).find(u"Trying to modify read-only field."), std::u16string::npos);
  }
  pics->sbcEndContentLock();
  docs->sbcEndContentLock();

  TzvBaseBlobEngine* dest = pics->Table()->BlobEngine();
  auto readAll = [&](TzvBlobNr aNr) {
    TzvBytesStream s;
    EXPECT_EQ(dest->Read(pics->ActiveTrans(), aNr, 0, UINT32_MAX, {}, &s), 0);
    return BlobText(s);
  };
  EXPECT_TRUE(readAll(copy) == big);
  EXPECT_EQ(readAll(part), big.substr(0, 1000));
  EXPECT_EQ(readAll(longer), big.substr(0, 10));
  TzvString name;
  EXPECT_TRUE(dest->IsFileBlob(pics->ActiveTrans(), fileCopy, name));
  EXPECT_EQ(name, u"picture.png");
  EXPECT_FALSE(dest->IsFileBlob(pics->ActiveTrans(), emptyCopy, name));
  EXPECT_EQ(readAll(emptyCopy), "");
  EXPECT_EQ(A.Context->TransactionRollback(), 0);
}

// ---- the handler ---------------------------------------------------------------------------------------------------

TEST_F(CursorBlobTest, TheHandlerFollowsTheTableAndTheClient) {
  struct TCase {
    bool Engine, Fields, Cache, BlobCache;
    TzvBlobHandlerKind Kind;
  };
  using K = TzvBlobHandlerKind;
  for (const TCase& c : {TCase{false, true, false, false, K::bhkNull}, TCase{true, false, true, true, K::bhkNull},
                         TCase{true, true, false, false, K::bhkPassthrough},
                         TCase{true, true, false, true, K::bhkCaching}, TCase{true, true, true, false, K::bhkCached},
                         TCase{true, true, true, true, K::bhkCached}})
    EXPECT_EQ(zvChooseBlobHandler(c.Engine, c.Fields, c.Cache, c.BlobCache), c.Kind)
        << c.Engine << c.Fields << c.Cache << c.BlobCache;

  // A table without BLOB fields: the null handler, and no BLOBs to report.
  Road->CreateTable();
  TzvServerTableCursor* plain = Open(A, TzvStorageRoad::cTableName);
  EXPECT_NE(dynamic_cast<TzvNullBlobHandler*>(plain->BlobHandler()), nullptr);
  std::vector<uint8_t> record(static_cast<size_t>(plain->Table()->FieldsDescriptor()->RecordLength()) + 8);
  uint16_t count = 5;
  TzvBlobNr nrs[5] = {};
  EXPECT_EQ(plain->stcGetBlobs(record.data(), false, count, nrs), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(plain->BlobHandlerKind(), K::bhkNull);
  // A table with BLOB fields: the pass-through handler for a client that does not cache BLOBs, the caching one for a
  // client that does (version 20000 on).
  TzvServerTableCursor* docs = Open(A, u"Docs");
  EXPECT_EQ(docs->BlobHandlerKind(), K::bhkPassthrough);
  EXPECT_NE(dynamic_cast<TzvPassthroughBlobHandler*>(docs->BlobHandler()), nullptr);
  EXPECT_EQ(docs->BlobHandler()->NeedNested(), false);
  // Releasing every lock with the pending BLOB changes, on a read-write and on a read-only cursor.
  EXPECT_EQ(docs->RecordLockRelease(true, true), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(Open(A, u"Docs", TzvOpenMode::omReadOnly)->RecordLockRelease(true, true), 0);
  TzvServerTableCursor* caching = Open(OpenSession(20000), u"Docs");
  EXPECT_EQ(caching->BlobHandlerKind(), K::bhkCaching);
  EXPECT_NE(caching->BlobHandler(), nullptr);
}

// The pass-through handler is made when the cursor first needs it. A cursor that has asked for no BLOB yet still frees
// the BLOB of a record it deletes, and only that one; a cursor that only read records and closed made none and
// freed none.
TEST_F(CursorBlobTest, ACursorThatHasMetNoBlobYetStillFreesTheBlobOfARecordItDeletes) {
  TzvServerTableCursor* a = Open(A, u"Docs");
  Insert(a, 1, "first");
  Insert(a, 2, "second");
  TzvRecID id;
  const TzvBlobNr first = BodyOf(a, Find(a, 1, id));
  const TzvBlobNr second = BodyOf(a, Find(a, 2, id));
  Close(a);
  TzvBaseBlobEngine* engine = nullptr;
  const auto stored = [&](TzvBlobNr aNr) {
    TzvTestTransaction trans(Road->Engine()->BufferManager());
    uint32_t length = 0;
    bool found = false;
    try {
      found = engine->GetBlobLength(&trans, aNr, {}, length) == 0 && length > 0;
    } catch (const std::exception&) {
    }
    trans.Rollback();
    return found;
  };
  // A reader closes without having made a handler.
  TzvServerTableCursor* reader = Open(B, u"Docs");
  engine = reader->Table()->BlobEngine();
  ASSERT_NE(engine, nullptr);
  Find(reader, 1, id);
  Close(reader);
  ASSERT_TRUE(stored(first));
  ASSERT_TRUE(stored(second));
  TzvServerTableCursor* d = Open(B, u"Docs");
  std::vector<uint8_t> r = Find(d, 1, id);
  ASSERT_EQ(d->RecordDelete(r.data(), 0), 0) << zvStringToUtf8(LastMessage());
  EXPECT_FALSE(stored(first));
  EXPECT_TRUE(stored(second));
  TzvResult result = -1;
  EXPECT_EQ(Read(d, id, first, result), "");
  EXPECT_EQ(result, zvrcRecordDeleted);
  TzvRecID idSecond;
  r = Find(d, 2, idSecond);
  EXPECT_EQ(Read(d, idSecond, second, result), "second");
  EXPECT_EQ(result, 0);
}

// ---- links ---------------------------------------------------------------------------------------------------------

TEST_F(CursorBlobTest, LinksReadThroughOneCursorPerTableUntilItsTableAsksItToClose) {
  TzvServerTableCursor* pics = Open(A, u"Pics");
  Insert(pics, 7, "the picture");
  TzvRecID picId;
  const TzvBlobNr target = BodyOf(pics, Find(pics, 7, picId));

  // Two records of Docs link to the same BLOB of Pics (created in a transaction, which links need).
  TzvServerTableCursor* docs = Open(A, u"Docs");
  ASSERT_EQ(A.Context->TransactionStart(false, false), 0);
  TzvBlobNr links[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(docs->sbcBlobCreateLink(zvInsertRecID, cBlobBody, u"Pics", target, links[i]), 0)
        << zvStringToUtf8(LastMessage());
    std::vector<uint8_t> r = NewRecord(docs, 20 + i);
    SetBody(docs, r, links[i]);
    ASSERT_EQ(docs->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0);
  }
  ASSERT_EQ(A.Context->TransactionCommit(), 0);
  EXPECT_EQ(docs->sbcBlobCreateLink(zvInsertRecID, cBlobBody, u"Pics", target, links[0]), zvrcNoTransactionInProgress);

  TzvBlobLinkHandler* handler = A.Database->sdBlobLinkHandler();
  EXPECT_EQ(handler->CursorCount(), 0);
  TzvResult result = -1;
  for (int i = 0; i < 2; ++i) {
    TzvRecID id;
    Find(docs, 20 + i, id);
    EXPECT_EQ(Read(docs, id, links[i], result), "the picture");
    EXPECT_EQ(result, 0) << zvStringToUtf8(LastMessage());
    uint32_t length = 0;
    EXPECT_EQ(docs->BlobGetLength(id, cBlobBody, links[i], length, false, nullptr), 0);
    EXPECT_EQ(length, 11u);
  }
  EXPECT_EQ(handler->CursorCount(), 1);

  // Another session changes the linked BLOB: the next read through the link sees it.
  TzvServerTableCursor* picsB = Open(B, u"Pics");
  TzvRecID picIdB;
  Find(picsB, 7, picIdB);
  ASSERT_EQ(picsB->BlobWrite(picIdB, cBlobBody, target, 4, 7, "drawing"), 0);
  TzvRecID id;
  Find(docs, 20, id);
  EXPECT_EQ(Read(docs, id, links[0], result), "the drawing");

  // Pics asks its cursors to close (as a table operation of another session would): the link cursor, by then the
  // only one on it, goes.
  TzvServerBaseTable* picsTable = pics->Table();
  Close(pics);
  Close(picsB);
  EXPECT_TRUE(picsTable->sbtCursorsClosed(false, true, 0));
  EXPECT_EQ(handler->CursorCount(), 0);
  EXPECT_EQ(Read(docs, id, links[0], result), "the drawing");
  EXPECT_EQ(handler->CursorCount(), 1);

  // A link to a table that does not exist: its open's answer, and nothing kept.
  ASSERT_EQ(A.Context->TransactionStart(false, false), 0);
  TzvBlobNr dangling = 0;
  ASSERT_EQ(docs->sbcBlobCreateLink(zvInsertRecID, cBlobBody, u"Nowhere", target, dangling), 0);
  std::vector<uint8_t> r = NewRecord(docs, 30);
  SetBody(docs, r, dangling);
  ASSERT_EQ(docs->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0);
  ASSERT_EQ(A.Context->TransactionCommit(), 0);
  Find(docs, 30, id);
  Read(docs, id, dangling, result);
  EXPECT_EQ(result, zvrcTableNotFound);
  EXPECT_EQ(handler->CursorCount(), 1);
}

// A result table: an unnamed temporary table with 4 KB blocks whatever the dictionary asked, written through an
// internal exclusive cursor, gone with its last cursor.
TEST_F(CursorBlobTest, AResultSetIsAnUnnamedTableOfItsOwn) {
  auto dict = TzvStorageRoad::NewDictionary();
  dict->FieldsDescriptor()->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
  auto* blobs = static_cast<TzvHeapBlobDescriptor*>(dict->AddBlobDescriptor());
  blobs->SetBlobEngine(cSimpleBlobs);
  TzvServerTableCursor* result = nullptr;
  try {
    result = TzvServerTableCursor::CreateResultSet(A.Database, dict.get(), cBlobTimeout);
  } catch (const EzvBaseException& e) {
    FAIL() << e.ErrorCode() << " " << zvStringToUtf8(e.Message());
  }
  Cursors.push_back(result);
  EXPECT_TRUE(result->IsUnnamed);
  EXPECT_EQ(result->ShareMode(), TzvShareMode::smExclusive);
  EXPECT_EQ(result->Table()->Root()->TableScope(), TzvTableScope::tsTempUnnamed);
  Insert(result, 5, "result body");
  std::vector<uint8_t> r = NewRecord(result, 0);
  result->SetToBegin();
  ASSERT_EQ(result->RecordGetNext(TzvLockType::zvltNoLock, r.data()), 0);
  const TzvRecID id{result->sacGetRefNr(), 0}; // no insert-LSN field
  const TzvBlobNr nr = BodyOf(result, r);
  TzvResult code = -1;
  EXPECT_EQ(Read(result, id, nr, code), "result body");
  EXPECT_EQ(code, 0);
  TzvStringList tables;
  ASSERT_EQ(A.Database->Folder()->sfTableGetList(tables), 0);
  EXPECT_EQ(tables.IndexOf(u""), -1);
}

// Close requests arrive on the thread of whoever asks the linked table to close its cursors, while reads through the
// link go on in the reading session: every read answers the linked BLOB, and no cursor is freed under a read.
TEST_F(CursorBlobTest, CloseRequestsFromAnotherThreadNeverFreeACursorUnderARead) {
  TzvServerTableCursor* pics = Open(A, u"Pics");
  Insert(pics, 7, "linked");
  TzvRecID picId;
  const TzvBlobNr target = BodyOf(pics, Find(pics, 7, picId));
  TzvServerTableCursor* docs = Open(B, u"Docs");
  ASSERT_EQ(B.Context->TransactionStart(false, false), 0);
  TzvBlobNr link = 0;
  ASSERT_EQ(docs->sbcBlobCreateLink(zvInsertRecID, cBlobBody, u"Pics", target, link), 0);
  std::vector<uint8_t> r = NewRecord(docs, 1);
  SetBody(docs, r, link);
  ASSERT_EQ(docs->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0);
  ASSERT_EQ(B.Context->TransactionCommit(), 0);
  TzvRecID id;
  Find(docs, 1, id);
  TzvServerBaseTable* picsTable = pics->Table();
  Close(pics);

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done.load()) {
      std::fprintf(stderr, "link reads and close requests did not end within 60 s\n");
      std::abort();
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 300; ++i) {
      TzvBytesStream s;
      if (docs->BlobRead(id, cBlobBody, link, 0, 100, &s, false, nullptr) != 0 || BlobText(s) != "linked") ++wrong;
    }
  });
  for (int i = 0; i < 300; ++i) picsTable->sbtCursorsClosed(false, true, 0);
  reader.join();
  done = true;
  watchdog.join();
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace

// ---- copying whole tables ------------------------------------------------------------------------------------------

// A table copy carries BLOBs in the mode asked: NULL, full copies in the destination's own BLOB engine, or links that
// read the source's bytes; with a small transaction size the copy commits in several levels and still copies all.
TEST_F(CursorBlobTest, CopyRecordsCarriesBlobsAsNullCopiesOrLinks) {
  TzvServerTableCursor* docs = Open(A, u"Docs");
  const std::string longBody(70000, 'x');
  Insert(docs, 1, "first body");
  Insert(docs, 2, "");
  Insert(docs, 3, longBody);
  struct TCase {
    TzvBlobCopyMode Mode;
    const char16_t* Table;
    int32_t MaxTransSize;
  };
  for (const TCase& c : {TCase{TzvBlobCopyMode::zvbcmNoCopy, u"CopyNone", 0},
                         TCase{TzvBlobCopyMode::zvbcmCopyFull, u"CopyFull", 1},
                         TCase{TzvBlobCopyMode::zvbcmCreateLink, u"CopyLink", 0}}) {
    SCOPED_TRACE(zvStringToUtf8(c.Table));
    Build(c.Table, cSimpleBlobs);
    TzvServerTableCursor* dest = Open(A, c.Table);
    ASSERT_EQ(docs->CopyRecords(dest, c.Mode, c.MaxTransSize), 0) << zvStringToUtf8(LastMessage());
    for (const auto& [id, text] : std::vector<std::pair<int32_t, std::string>>{{1, "first body"}, {3, longBody}}) {
      TzvRecID recID;
      const std::vector<uint8_t> r = Find(dest, id, recID);
      const TzvBlobNr nr = BodyOf(dest, r);
      if (c.Mode == TzvBlobCopyMode::zvbcmNoCopy) {
        EXPECT_EQ(nr, 0u) << id;
        continue;
      }
      ASSERT_NE(nr, 0u) << id;
      TzvResult result = -1;
      EXPECT_EQ(Read(dest, recID, nr, result), text) << id;
      EXPECT_EQ(result, 0) << zvStringToUtf8(LastMessage());
      TzvString linked;
      TzvBlobNr linkedNr = 0;
      EXPECT_EQ(dest->Table()->BlobEngine()->IsBlobLink(dest->ActiveTrans(), nr, linked, linkedNr),
                c.Mode == TzvBlobCopyMode::zvbcmCreateLink)
          << id;
    }
    TzvRecID recID;
    EXPECT_EQ(BodyOf(dest, Find(dest, 2, recID)), 0u);
  }
  // Into a cursor of another session: refused.
  EXPECT_EQ(docs->CopyRecords(Open(B, u"CopyNone"), TzvBlobCopyMode::zvbcmNoCopy, 0), zvrcDifferentSessions);
}
