// Many clients log in to the wire test server at once over loopback TCP, each from a thread of its own: every one
// connects, registers and logs in, and each session works.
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

class zvtwWireLogInBurstTest : public TzvWireRoadFixture {
protected:
  void StartWireServer() {
    std::filesystem::create_directories(DataFolder());
    ASSERT_TRUE(Server.Start(ZV_WIRE_SERVER, {"--data", DataFolder(), "--insecure", "--road-table", "Road"}))
        << Server.Error();
  }
};

// Rounds of 16 clients started together: each logs in (connect, registration, log-in; 30 s for each step on a loaded
// machine), opens the road table and inserts records at once, while the others are still logging in; then all log
// out.
TEST_F(zvtwWireLogInBurstTest, SixteenClientsLoggingInAtOnceAllGetASession) {
  constexpr int cRounds = 8;
  constexpr int cClients = 16;
  constexpr int cInserts = 20;
  ASSERT_NO_FATAL_FAILURE(StartWireServer());
  for (int round = 0; round < cRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<TzvWireClient>> clients(cClients);
    std::vector<TzvResult> logIns(cClients, -1);
    std::vector<uint32_t> opens(cClients, 1);
    std::vector<uint32_t> inserts(cClients, 1);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < cClients; ++c) {
      threads.emplace_back([&, c] {
        clients[c] = std::make_unique<TzvWireClient>(Server.Port(), 30000);
        ++ready;
        // Started together (the last one waits at most 10 s for the others).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!go.load() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::yield();
        logIns[c] = clients[c]->LogIn();
        if (logIns[c] != 0) return;
        TzvWireReply r = clients[c]->Send(zvWireDatabaseOpen2(u"Path", zvUtf8ToString(DataFolder())));
        TzvBaseID database = 0;
        if (r.Code == 0) {
          TzvWireTypedReader reader(r.Data);
          reader.R().ReadBoolean();
          reader.R().ReadInteger();
          database = static_cast<TzvBaseID>(reader.R().ReadInteger());
          r = clients[c]->Send(zvWireCursorOpen4(database, u"Road", u"ByID", -1, 0));
        }
        opens[c] = r.Code;
        if (r.Code != 0) return;
        TzvBaseID cursor = 0;
        {
          TzvWireTypedReader reader(r.Data);
          cursor = static_cast<TzvBaseID>(reader.R().ReadInteger());
        }
        inserts[c] = 0;
        for (int i = 0; i < cInserts && inserts[c] == 0; ++i) {
          const int32_t id = 1000000 * (round + 1) + 1000 * c + i;
          inserts[c] =
              clients[c]->Send(zvWireCursorRecordInsert(zvnmCursorRecordInsert, cursor, Record(id, u"B"))).Code;
        }
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ready.load() < cClients && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    go = true;
    for (std::thread& t : threads)
      t.join();
    for (int c = 0; c < cClients; ++c) {
      EXPECT_EQ(0, logIns[c]) << "client " << c;
      EXPECT_EQ(0u, opens[c]) << "client " << c;
      EXPECT_EQ(0u, inserts[c]) << "client " << c;
    }
    for (auto& client : clients)
      if (client) client->LogOut();
    if (HasFailure()) break;
  }
}
