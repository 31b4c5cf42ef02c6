// End to end over shared memory: zv_wire_server listens on TCP and on shared memory in a folder of the test's
// temporary directory; the wire test client over a send-mode TzvSharedMemoryTransport finds it in the server
// directory, logs in, opens a cursor on the road table, inserts 1,000 records and a 300 KB BLOB (requests and replies
// of several fills), reads them back by key and in a range, and logs out.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvllEndian.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrServerDataDict.h"
#include "zvstMessages.h"
#include "zvtmSharedMemoryTransport.h"
#include "zvtwWireServerFixture.h"

class zvtmSharedMemoryEndToEndTest : public TzvWireServerFixture {
protected:
  void SetUp() override {
    Dict = TzvStorageRoad::NewDictionary();
    Dict->FieldsDescriptor()->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
    RecordLength = static_cast<uint16_t>(Dict->FieldsDescriptor()->RecordLength());
  }

  std::vector<uint8_t> Record(int32_t aID, const std::u16string& aName) const {
    std::vector<uint8_t> r(RecordLength + 8u, 0);
    TzvFieldsDescriptor* f = Dict->FieldsDescriptor();
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &aID);
    char16_t name[32] = {};
    std::copy_n(aName.data(), std::min<size_t>(aName.size(), 20), name);
    f->SetRecordField(1, r.data(), name);
    r.resize(RecordLength);
    return r;
  }

  int32_t ID(const std::vector<uint8_t>& aRecord) const {
    int32_t id = -1;
    bool isNull = true;
    if (aRecord.size() < RecordLength) return -1;
    Dict->FieldsDescriptor()->GetRecordField(0, aRecord.data(), isNull, &id);
    return isNull ? -1 : id;
  }

  TzvWireBlobArgs Blob(TzvBaseID aCursor, TzvBlobNr aNr) const {
    TzvWireBlobArgs a;
    a.CursorID = aCursor;
    a.FieldNo = 3;
    a.RecID = TzvRecID{-1, -1};
    a.BlobNr = aNr;
    return a;
  }

  std::unique_ptr<TzvServerDataDict> Dict;
  uint16_t RecordLength = 0;
};

TEST_F(zvtmSharedMemoryEndToEndTest, AClientOverSharedMemoryFindsTheServerAndMovesRecordsAndABlob) {
  std::filesystem::create_directories(DataFolder());
  const std::string folder = Temp.File("shm");
  ASSERT_TRUE(Server.Start(ZV_WIRE_SERVER, {"--data", DataFolder(), "--insecure", "--road-table", "Road",
                                            "--shared-memory-folder", folder}))
      << Server.Error();

  auto* shared = new TzvSharedMemoryTransport();
  shared->SetPort(Server.Port());
  shared->SetSocketFolder(folder);
  shared->ClientReceiveDeadline = 10000;
  TzvStringList names;
  shared->GetServerNames(names, 0);
  ASSERT_EQ(1, names.Count());
  EXPECT_EQ(TzvString(u"wire"), names.Get(0));
  shared->SetServerName(names.Get(0));
  TzvWireClient client(shared);

  ASSERT_EQ(0, client.LogIn());
  TzvWireReply r = client.Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(DataFolder())));
  ASSERT_EQ(0u, r.Code);
  TzvBaseID db = 0;
  {
    TzvWireTypedReader reader(r.Data);
    reader.R().ReadBoolean();
    reader.R().ReadInteger();
    db = static_cast<TzvBaseID>(reader.R().ReadInteger());
  }
  ASSERT_NE(0u, db);
  r = client.Send(zvWireCursorOpen4(db, u"Road", u"ByID", -1, 0));
  ASSERT_EQ(0u, r.Code);
  TzvBaseID cursor = 0;
  {
    TzvWireTypedReader reader(r.Data);
    cursor = static_cast<TzvBaseID>(reader.R().ReadInteger());
  }
  ASSERT_NE(0u, cursor);
  for (int32_t id = 1; id <= 1000; ++id)
    ASSERT_EQ(0u, client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor,
                                                       Record(id, u"N" + zvUtf8ToString(std::to_string(id)))))
                      .Code)
        << id;
  for (int32_t id : {1, 500, 1000}) {
    r = client.Send(zvWireCursorRecordGetForKey(cursor, 1, Record(id, u""), false, RecordLength));
    ASSERT_EQ(0u, r.Code);
    std::vector<TzvWireReplyPart> parts;
    ASSERT_TRUE(zvWireReplyParts(r.Data, parts));
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(id, ID(parts[0].Data));
  }
  // A range (891), walked forward.
  r = client.Send(zvWireCursorRangeSet2(cursor, 1, Record(400, u""), false, Record(409, u""), false, false, false,
                                        RecordLength));
  ASSERT_EQ(0u, r.Code);
  std::vector<int32_t> ids;
  for (int i = 0; i < 20; ++i) {
    r = client.Send(zvWireCursorRecordGet(zvnmCursorRecordGetNext, cursor, 0, RecordLength));
    if (r.Code != 0) {
      EXPECT_EQ(8706u, r.Code);
      break;
    }
    ids.push_back(ID(r.Data));
  }
  ASSERT_EQ(10u, ids.size());
  for (int32_t i = 0; i < 10; ++i)
    EXPECT_EQ(400 + i, ids[size_t(i)]);

  // A 300 KB BLOB written in one request and read back in one reply: both travel in several parts.
  std::vector<uint8_t> blob(300 * 1024);
  for (size_t i = 0; i < blob.size(); ++i)
    blob[i] = static_cast<uint8_t>((i * 131 + 7) % 251);
  r = client.Send(zvWireCursorBlob(zvnmCursorBlobCreate3, Blob(cursor, 0)));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(8u, r.Data.size());
  const TzvBlobNr nr = zvReadInt64LE(r.Data.data());
  TzvWireBlobArgs w = Blob(cursor, nr);
  w.Data = blob;
  w.Len = static_cast<int32_t>(blob.size());
  ASSERT_EQ(0u, client.Send(zvWireCursorBlob(zvnmCursorBlobWrite3, w)).Code);
  TzvWireBlobArgs rd = Blob(cursor, nr);
  rd.Len = static_cast<int32_t>(blob.size());
  r = client.Send(zvWireCursorBlob(zvnmCursorBlobRead3, rd));
  ASSERT_EQ(0u, r.Code);
  ASSERT_EQ(blob.size() + 13, r.Data.size());
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), r.Data.begin() + 13));

  EXPECT_EQ(0u, client.Send(zvWireCursorClose(cursor)).Code);
  client.LogOut();
  client.Disconnect();
  StopServer();
  EXPECT_FALSE(std::filesystem::exists(zvSharedMemoryRendezvousPath(folder, Server.Port(), u"wire")));
  names.Clear();
  TzvSharedMemoryTransport after;
  after.SetPort(Server.Port());
  after.SetSocketFolder(folder);
  after.GetServerNames(names, 0);
  EXPECT_EQ(0, names.Count()) << "the stop removed the directory entry";
}
