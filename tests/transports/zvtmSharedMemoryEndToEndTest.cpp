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
#include "zvtwWireRoadFixture.h"

class zvtmSharedMemoryEndToEndTest : public TzvWireRoadFixture {};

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
  TzvBaseID db = 0, cursor = 0;
  ASSERT_NO_FATAL_FAILURE(OpenRoad(client, DataFolder(), db, cursor));
  for (int32_t id = 1; id <= 1000; ++id)
    ASSERT_EQ(0u, client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor,
                                                       Record(id, u"N" + zvUtf8ToString(std::to_string(id)))))
                      .Code)
        << id;
  ASSERT_NO_FATAL_FAILURE(ExpectByKey(client, cursor, {1, 500, 1000}));
  // A range (891), walked forward.
  ASSERT_NO_FATAL_FAILURE(ExpectRangeWalk(client, cursor, 400, 409));

  // A 300 KB BLOB written in one request and read back in one reply: both travel in several parts.
  ASSERT_NO_FATAL_FAILURE(ExpectBlobRoundTrip(client, cursor));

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
