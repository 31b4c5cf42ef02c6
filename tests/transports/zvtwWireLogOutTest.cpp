// A client ends its session (type 22) on one connection while a request of that session is still being served on
// another, over loopback TCP against the wire test server. Ending the session fails it and frees the session's
// databases and cursors; the request must be done with its cursor before they go. A sanitizer report about a freed
// cursor (or a crash) ends the server, so the holder's last request and the server's exit code show it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "zvstMessages.h"
#include "zvtwWireRoadFixture.h"

class zvtwWireLogOutTest : public TzvWireRoadFixture {
protected:
  void StartWireServer() {
    std::filesystem::create_directories(DataFolder());
    ASSERT_TRUE(Server.Start(ZV_WIRE_SERVER, {"--data", DataFolder(), "--insecure", "--road-table", "Road"}))
        << Server.Error();
  }
};

// Each round: a client's insert waits for the table another session's transaction holds (its cursor would wait 5 s),
// and the same client logs out on another connection of its registration meanwhile. The insert is answered with a
// failure, the log-out goes through, and the server lives on: the holder's session still works afterwards.
TEST_F(zvtwWireLogOutTest, ALogOutWhileTheSessionsInsertWaitsForATableLeavesTheServerRunning) {
  constexpr int cRounds = 4;
  constexpr uint32_t cLockWaitMs = 5000;
  ASSERT_NO_FATAL_FAILURE(StartWireServer());

  TzvWireClient holder(Server.Port(), 30000);
  ASSERT_EQ(0, holder.LogIn());
  TzvBaseID holderDatabase = 0, holderCursor = 0;
  ASSERT_NO_FATAL_FAILURE(OpenRoad(holder, DataFolder(), holderDatabase, holderCursor));
  ASSERT_EQ(0u, holder.Send(zvWireDatabaseTransactionStartWith(holderDatabase, false, false, {holderCursor})).Code);

  for (int round = 0; round < cRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TzvWireClient client(Server.Port(), 30000);
    ASSERT_EQ(0, client.LogIn());
    TzvBaseID database = 0, cursor = 0;
    ASSERT_NO_FATAL_FAILURE(OpenRoad(client, DataFolder(), database, cursor));
    ASSERT_EQ(0u, client.Send(zvWireObjectTimeout(zvnmCursorSetTimeout, cursor, cLockWaitMs)).Code);

    // The insert names its session itself: the log-out forgets the client's kept one.
    const TzvSessionID session = client.Session();
    TzvWireReply insert;
    std::atomic<bool> answered{false};
    std::thread inserter([&] {
      insert = client.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(round + 1, u"L")), session);
      answered = true;
    });
    // Give the insert time to reach its wait (a log-out that comes first only refuses it, which passes too).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(answered.load()) << "the insert did not wait for the held table";
    client.LogOut();
    inserter.join();
    EXPECT_EQ(1, insert.Calls);
    EXPECT_NE(0u, insert.Code);
    // The session is gone: a request naming it is refused.
    EXPECT_NE(0u, client.Send(zvWireCursorRecordGet(zvnmCursorRecordGetNext, cursor, 0, RecordLength), session).Code);
    if (HasFailure()) break;
  }

  // The server lived through every round.
  EXPECT_EQ(0u, holder.Send(zvWireDatabaseID(zvnmDatabaseTransactionRollback, holderDatabase)).Code);
  holder.LogOut();
}
