// End to end over local sockets: zv_wire_server listens on TCP and on local sockets in a folder of the test's
// temporary directory (computer name injected); the wire test client over a send-mode TzvNamedPipeTransport finds it
// through discovery, logs in, opens a cursor on the road table, inserts 1,000 records and a 300 KB BLOB (requests and
// replies of several parts), reads them back, closes the cursor with a failing close kept ahead of it, and logs out.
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
#include "zvtwWireRoadFixture.h"
#include "platform/zvplLocalSocket.h"

class zvtnNamedPipeEndToEndTest : public TzvWireRoadFixture {
protected:
  void SetUp() override {
    TzvWireRoadFixture::SetUp();
    zvplSetComputerName("zvtest-host");
  }
  void TearDown() override {
    TzvWireRoadFixture::TearDown();
    zvplSetComputerName(std::string());
  }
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
  TzvBaseID db = 0, cursor = 0;
  ASSERT_NO_FATAL_FAILURE(OpenRoad(client, DataFolder(), db, cursor));
  for (int32_t id = 1; id <= 1000; ++id)
    ASSERT_EQ(0u, client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor,
                                                       Record(id, u"N" + zvUtf8ToString(std::to_string(id)))))
                      .Code)
        << id;
  ASSERT_NO_FATAL_FAILURE(ExpectByKey(client, cursor, {1, 500, 1000}));

  // A 300 KB BLOB written in one request and read back in one reply: both travel in several parts.
  ASSERT_NO_FATAL_FAILURE(ExpectBlobRoundTrip(client, cursor));

  // A close kept for the next request: over local sockets the two go one after the other on one connection (the
  // connection cannot hold writes); the kept one, naming no cursor, answers 9990 with the next request's reply.
  client.SendLater(zvWireCursorClose(cursor + 1000));
  const TzvWireReply closed = client.Send(zvWireCursorClose(cursor));
  EXPECT_EQ(0u, closed.Code);
  ASSERT_EQ(1u, closed.Ahead.size());
  EXPECT_EQ(uint32_t(zvrcInvalidHandle), closed.Ahead[0].Code);
  client.LogOut();
  client.Disconnect();
  StopServer();
  EXPECT_FALSE(std::filesystem::exists(zvNamedPipeSocketPath(sockets, Server.Port(), u"wire")));
}
