// The delayed release of freed connections: parked at the free, destroyed by the sixth cleanup tick after it (150 to
// 180 s with 30 s ticks); the cleanup thread lives from the first pooled transport to the last.
#include <unistd.h>

#include <atomic>

#include "zvllConst.h"
#include "zvptPooledTransportFixture.h"
#include "zvptPooledTransportThreads.h"
#include "platform/zvplCompletionQueue.h"

namespace {

// A listening socket-pair transport of its own; the cleanup thread ticks only when the test ticks.
class TzvReleaseTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(zvFreedConnectionCleanupRunning()) << "no pooled transport may outlive its test";
    zvSetFreedConnectionCleanupInterval(0);
  }
  void TearDown() override { zvSetFreedConnectionCleanupInterval(zvFreedConnectionInterval); }

  static TzvSocketPairTransport* NewServer() {
    auto* s = new TzvSocketPairTransport();
    s->SetMode(TzvTransportMode::zvtmListen);
    s->SetServerName(u"release");
    s->SetWatchdogInterval(0);
    // One worker: the completion queue hands posted completions out in order, so a breath that comes back proves
    // that every completion posted before it was taken and dealt with. With a second worker the breath could return
    // while the first still holds a stray completion, which it would then read after the test's ticks destroyed the
    // parked connection.
    s->SetMaxServerThreads(1);
    s->SetActive(true);
    return s;
  }

  // A server connection that is freed at once: its raw end closes and the server reads end-of-stream.
  static TzvBaseServerConnection* FreeOneConnection(TzvSocketPairTransport& aServer) {
    const int32_t parked = zvFreedConnectionCount();
    int fd = zvSocketPairConnectRaw(aServer);
    EXPECT_GE(fd, 0);
    TzvBaseServerConnection* c = nullptr;
    {
      TzvPadlockGuard guard(aServer.btServerConnectionsLock);
      EXPECT_EQ(1u, aServer.btServerConnections.size());
      if (!aServer.btServerConnections.empty()) c = *aServer.btServerConnections.begin();
    }
    close(fd);
    EXPECT_TRUE(zvPtfWaitUntil([&] { return zvFreedConnectionCount() == parked + 1; }));
    return c;
  }
};

} // namespace

TEST_F(TzvReleaseTest, AFreedConnectionIsDestroyedBetween150And180SecondsAfterItsFreeAndStrayCompletionsAreSkipped) {
  TzvPtfTestClock clock(0);
  TzvFreeGuard<TzvSocketPairTransport> server(NewServer());
  ASSERT_TRUE(zvFreedConnectionCleanupRunning());
  // Ticks every 30 s; the connection is freed 10 s after one.
  clock.Set(30000);
  zvFreedConnectionCleanupTick();
  clock.Set(40000);
  const int32_t destroyed = zvSocketPairConnectionsDestroyed.load();
  TzvBaseServerConnection* c = FreeOneConnection(*server);
  ASSERT_NE(nullptr, c);
  const uint64_t freedAt = clock.Now();
  EXPECT_EQ(0, server->ServerConnectionCount()) << "it left the transport's list at the free";
  EXPECT_NE(TzvBaseConnection::zvConnectionAlive, c->bcAlive.load());
  // A completion that still names it (one without a reference) reads only the parked object and is skipped; the
  // breath behind it returns once the one worker has dealt with it, before any tick may release the object.
  const int32_t active = c->bcActive.load();
  ASSERT_TRUE(server->CompletionQueue()->Post(reinterpret_cast<uintptr_t>(c), 10, 0, nullptr));
  server->btBreath();
  EXPECT_EQ(0u, server->CompletionQueue()->Count()) << "the stray completion was taken before the breath";
  EXPECT_EQ(active, c->bcActive.load());
  uint64_t destroyedAt = 0;
  for (int tick = 1; tick <= 6 && destroyedAt == 0; ++tick) {
    clock.Set(30000 + 30000u * tick);
    zvFreedConnectionCleanupTick();
    if (zvSocketPairConnectionsDestroyed.load() != destroyed) destroyedAt = clock.Now();
  }
  ASSERT_NE(0u, destroyedAt) << "six ticks release it";
  EXPECT_GE(destroyedAt - freedAt, 150000u);
  EXPECT_LE(destroyedAt - freedAt, 180000u);
  EXPECT_EQ(destroyed + 1, zvSocketPairConnectionsDestroyed.load());
  EXPECT_EQ(0, zvFreedConnectionCount());
}

TEST_F(TzvReleaseTest, TheFirstTransportStartsTheCleanupThreadAndTheLastEndsItAndReleasesEveryBucket) {
  auto* first = NewServer();
  ASSERT_TRUE(zvFreedConnectionCleanupRunning());
  auto* second = NewServer();
  const int32_t destroyed = zvSocketPairConnectionsDestroyed.load();
  FreeOneConnection(*first);
  zvFreedConnectionCleanupTick(); // one in bucket 1
  FreeOneConnection(*second);     // one in bucket 0
  EXPECT_EQ(2, zvFreedConnectionCount());
  first->Free();
  EXPECT_TRUE(zvFreedConnectionCleanupRunning());
  EXPECT_EQ(2, zvFreedConnectionCount()) << "parked objects outlive the transport that freed them";
  EXPECT_EQ(destroyed, zvSocketPairConnectionsDestroyed.load());
  second->Free();
  EXPECT_FALSE(zvFreedConnectionCleanupRunning());
  EXPECT_EQ(0, zvFreedConnectionCount());
  EXPECT_EQ(destroyed + 2, zvSocketPairConnectionsDestroyed.load());
}
