// End to end over local sockets: zv_wire_server listens on TCP and on local sockets in a folder of the test's
// temporary directory (computer name injected); the wire test client over a send-mode TzvNamedPipeTransport finds it
// through discovery, logs in, opens a cursor on the road table, inserts 1,000 records and a 300 KB BLOB (requests and
// replies of several parts), reads them back and logs out.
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
#include "zvtnNamedPipeTransport.h"
#include "zvtwWireServerFixture.h"
#include "platform/zvplLocalSocket.h"

class zvtnNamedPipeEndToEndTest : public TzvWireServerFixture {
protected:
  void SetUp() override {
    Dict = TzvStorageRoad::NewDictionary();
    Dict->FieldsDescriptor()->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
    RecordLength = static_cast<uint16_t>(Dict->FieldsDescriptor()->RecordLength());
    zvplSetComputerName("zvtest-host");
  }
  void TearDown() override {
    TzvWireServerFixture::TearDown();
    zvplSetComputerName(std::string());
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

TEST_F(zvtnNamedPipeEndToEndTest, AClientOverLocalSocketsFindsTheServerAndMovesRecordsAndABlob) {
  std::filesystem::create_directories(DataFolder());
  const std::string sockets = Temp.File("sock");
  ASSERT_TRUE(Server.Start(ZV_WIRE_SERVER, {"--data", DataFolder(), "--insecure", "--road-table", "Road",
                                            "--socket-folder", sockets, "--computer-name", "zvtest-host"}))
      << Server.Error();

  auto* pipes = new TzvNamedPipeTransport();
  pipes->SetPort(Server.Port());
  pipes->SetSocketFolder(sockets);
  pipes->ClientReceiveDeadline = 10000;
  TzvStringList names;
  pipes->GetServerNames(names, 2000);
  ASSERT_GE(names.Count(), 1);
  EXPECT_EQ(TzvString(u"wire@zvtest-host"), names.Get(0));
  pipes->SetServerName(names.Get(0));
  TzvWireClient client(pipes);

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
  EXPECT_FALSE(std::filesystem::exists(zvNamedPipeSocketPath(sockets, Server.Port(), u"wire")));
}
