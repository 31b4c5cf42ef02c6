// The tunnel end to end over loopback: zv_wire_server wires TCP → secured command handler → listening Blowfish/RC4
// secured transport → server command handler ("--secured-key"); the wire client talks through a send-mode secured
// transport around its TCP transport, logs in inside the tunnel, opens a cursor, inserts records, reads them by key
// and in a range, closes and logs out. What crossed the wire holds none of the inserted texts in clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrServerDataDict.h"
#include "zvstMessages.h"
#include "zvtwWireRoadFixture.h"

namespace {
constexpr int32_t cSwtRecords = 100;
} // namespace

class zvtsSecuredWireTest : public TzvWireRoadFixture {};

TEST_F(zvtsSecuredWireTest, AClientWorksThroughTheTunnelAndNothingTravelsInClear) {
  std::filesystem::create_directories(DataFolder());
  ASSERT_TRUE(Server.Start(ZV_WIRE_SERVER, {"--data", DataFolder(), "--insecure", "--road-table", "Road",
                                            "--secured-key", "wire tunnel phrase"}))
      << Server.Error();
  {
    // Another key cannot get in: the server drops the tunnelled log-in.
    TzvWireClient stranger(Server.Port());
    stranger.UseSecuredTransport("another phrase");
    EXPECT_EQ(15522, stranger.LogIn());
  }
  TzvWireClient client(Server.Port());
  client.UseSecuredTransport("wire tunnel phrase");
  ASSERT_EQ(0, client.LogIn());
  TzvBaseID db = 0, cursor = 0;
  ASSERT_NO_FATAL_FAILURE(OpenRoad(client, DataFolder(), db, cursor));

  for (int32_t i = 0; i < cSwtRecords; ++i) {
    const int32_t id = (i * 37) % cSwtRecords + 1;
    const TzvWireReply r = client.Send(zvWireCursorRecordInsert(
        zvnmCursorRecordInsert, cursor, Record(id, u"Tunnelled" + zvUtf8ToString(std::to_string(id)))));
    ASSERT_EQ(0u, r.Code) << "insert " << id;
  }
  // By key (884).
  ASSERT_NO_FATAL_FAILURE(ExpectByKey(client, cursor, {1, 42, 100}, [](int32_t aID) {
    return u"Tunnelled" + zvUtf8ToString(std::to_string(aID));
  }));
  // A range (891), walked forward.
  ASSERT_NO_FATAL_FAILURE(ExpectRangeWalk(client, cursor, 10, 19));

  EXPECT_EQ(0u, client.Send(zvWireCursorClose(cursor)).Code);
  EXPECT_EQ(0u, client.Send(zvWireDatabaseClose(db)).Code);
  client.LogOut();

  // The inserted names travel as UTF-16 inside the records: none of them shows in the inner traffic.
  const std::vector<uint8_t> traffic = client.InnerTraffic();
  ASSERT_FALSE(traffic.empty());
  const std::u16string needle = u"Tunnelled";
  const auto* n = reinterpret_cast<const uint8_t*>(needle.data());
  EXPECT_EQ(traffic.end(), std::search(traffic.begin(), traffic.end(), n, n + needle.size() * 2));
  const std::string ascii = "Road";
  EXPECT_EQ(traffic.end(), std::search(traffic.begin(), traffic.end(), ascii.begin(), ascii.end()));
}
