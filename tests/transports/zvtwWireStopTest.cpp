// The wire test server stops (SIGTERM) while its sessions have requests in flight on their cursors, over loopback TCP.
// The stop ends every session and with it the session's databases and cursors; a request still being served on such
// a cursor must be done with it first. The server must end by itself with exit code 0: a sanitizer report about a
// freed cursor (or a crash) ends it otherwise. Two loads: many sessions each inserting and reading in a loop (the
// stop lands anywhere, several rounds), and sessions whose inserts wait for a table another session's transaction
// holds (the stop lands inside a request every time).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zvstMessages.h"
#include "zvtwWireRoadFixture.h"

namespace {

constexpr int cStopRounds = 6;
constexpr int cStopClients = 16;
// Requests every client has had answered before the stop: the stop meets a server that is busy everywhere.
constexpr int cAnsweredBeforeStop = 40;

} // namespace

class zvtwWireStopTest : public TzvWireRoadFixture {
protected:
  // Starts zv_wire_server on the data folder, which has the road table (made at the first start).
  void StartWireServer() {
    std::filesystem::create_directories(DataFolder());
    ASSERT_TRUE(Server.Start(ZV_WIRE_SERVER, {"--data", DataFolder(), "--insecure", "--road-table", "Road"}))
        << Server.Error();
  }

  // aCount sessions, each a client of its own, log in one after the other and open a cursor on the road (with the
  // time-out aLockWaitMs when not 0) into Clients and Cursors. The connect, the log-in and every reply have 30 s on a
  // loaded machine; a server that went answers at once.
  void OpenSessions(int aCount, uint32_t aLockWaitMs) {
    Clients.clear();
    Cursors.clear();
    for (int c = 0; c < aCount; ++c) {
      Clients.push_back(std::make_unique<TzvWireClient>(Server.Port(), 30000));
      ASSERT_EQ(0, Clients.back()->LogIn()) << "client " << c;
      TzvBaseID database = 0, cursor = 0;
      ASSERT_NO_FATAL_FAILURE(OpenRoad(*Clients.back(), DataFolder(), database, cursor)) << "client " << c;
      if (aLockWaitMs != 0) {
        ASSERT_EQ(0u, Clients.back()->Send(zvWireObjectTimeout(zvnmCursorSetTimeout, cursor, aLockWaitMs)).Code);
      }
      Cursors.push_back(cursor);
    }
  }

  std::vector<std::unique_ptr<TzvWireClient>> Clients;
  std::vector<TzvBaseID> Cursors;

  // One client's loop until the server goes: an insert of a record of its own, a read of it by key and a read of the
  // next record, each answered request counted.
  void RunClient(TzvWireClient& aClient, TzvBaseID aCursor, int32_t aFirstID, std::atomic<int>& aAnswered) {
    try {
      for (int32_t id = aFirstID; id < aFirstID + 100000; ++id) {
        if (aClient.Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, aCursor, Record(id, u"S"))).Code != 0) return;
        ++aAnswered;
        if (aClient.Send(zvWireCursorRecordGetForKey(aCursor, 1, Record(id, u""), false, RecordLength)).Code != 0)
          return;
        ++aAnswered;
        if (aClient.Send(zvWireCursorRecordGet(zvnmCursorRecordGetNext, aCursor, 0, RecordLength)).Code != 0) return;
        ++aAnswered;
      }
    } catch (...) {
      // The connection went with the server.
    }
  }
};

TEST_F(zvtwWireStopTest, TheServerStopsCleanlyWhileSessionsHaveCursorRequestsInFlight) {
  for (int round = 0; round < cStopRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(StartWireServer());
    ASSERT_NO_FATAL_FAILURE(OpenSessions(cStopClients, 0));

    std::atomic<int> answered{0};
    std::vector<std::thread> loops;
    for (int c = 0; c < cStopClients; ++c)
      loops.emplace_back([&, c] {
        RunClient(*Clients[size_t(c)], Cursors[size_t(c)], (round * cStopClients + c) * 100000 + 1, answered);
      });
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (answered.load() < cStopClients * cAnsweredBeforeStop && std::chrono::steady_clock::now() < due)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool busy = answered.load() >= cStopClients * cAnsweredBeforeStop;

    // Every client is inside its loop: the stop lands on requests being served.
    StopServer();
    for (std::thread& t : loops)
      t.join();
    ASSERT_TRUE(busy) << "the clients were not all busy within two minutes";
    if (HasFailure()) break;
  }
}

// The same stop while every session's insert waits for a table another session's transaction holds: the requests
// are in the server for their cursors' whole time-out (2 s, inside the stop's wait for the requests being served), so
// the stop meets them there every time. Ending a session cancels such a wait; the request must still be done with
// its cursor before the session's cursors go.
TEST_F(zvtwWireStopTest, TheServerStopsCleanlyWhileSessionsWaitForATableInsideInserts) {
  constexpr int cWaiters = 8;
  constexpr uint32_t cLockWaitMs = 2000;
  ASSERT_NO_FATAL_FAILURE(StartWireServer());

  // The holder's transaction holds the table through its cursor.
  TzvWireClient holder(Server.Port(), 30000);
  ASSERT_EQ(0, holder.LogIn());
  TzvBaseID holderDatabase = 0, holderCursor = 0;
  ASSERT_NO_FATAL_FAILURE(OpenRoad(holder, DataFolder(), holderDatabase, holderCursor));
  ASSERT_EQ(0u, holder.Send(zvWireDatabaseTransactionStartWith(holderDatabase, false, false, {holderCursor})).Code);

  ASSERT_NO_FATAL_FAILURE(OpenSessions(cWaiters, cLockWaitMs));
  // Each waiter inserts until the server goes; every insert waits out the time-out and is refused.
  std::atomic<int> refused{0};
  std::vector<std::thread> loops;
  for (int w = 0; w < cWaiters; ++w)
    loops.emplace_back([&, w] {
      try {
        for (int32_t id = 1;; ++id) {
          const TzvWireReply r = Clients[size_t(w)]->Send(
              zvWireCursorRecordInsert(zvnmCursorRecordInsert, Cursors[size_t(w)], Record(w * 1000000 + id, u"W")));
          if (r.Code == 0 || r.Code == uint32_t(zvrcLostCommunication) || r.Calls == 0) return;
          ++refused;
        }
      } catch (...) {
        // The connection went with the server.
      }
    });
  // Once every waiter had an insert refused, each is inside its next wait (or on its way to it).
  const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (refused.load() < cWaiters && std::chrono::steady_clock::now() < due)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool waiting = refused.load() >= cWaiters;
  StopServer();
  for (std::thread& t : loops)
    t.join();
  EXPECT_TRUE(waiting) << "the inserts were not refused within two minutes";
}
