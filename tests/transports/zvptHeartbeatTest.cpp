// The client heartbeat and the server watchdog with its lost-connection rule, driven by the test clock and by
// ticks the test grants.
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "zvllConst.h"
#include "zvptPooledTransportFixture.h"
#include "zvptPooledTransportThreads.h"
#include "platform/zvplCompletionQueue.h"

using TzvPooledHeartbeat = TzvPooledTransportFixture;
using TzvPooledWatchdog = TzvPooledTransportFixture;

namespace {

struct TzvHbRecord {
  explicit TzvHbRecord(TzvTransportID aHandle) { code = TzvBaseRemoteTransport::LookupByID(aHandle, rt); }
  ~TzvHbRecord() {
    if (rt != nullptr) rt->Unlock();
  }
  TzvResult code = 0;
  TzvBaseRemoteTransport* rt = nullptr;
};

bool zvHbAlive(TzvTransportID aHandle) {
  TzvHbRecord r(aHandle);
  return r.code == 0;
}

} // namespace

TEST_F(TzvPooledHeartbeat, OneTickAtStartThenOnePerIntervalAndEachTouchesTheRegistration) {
  TzvPtfTestClock clock(500000);
  Client->SetHeartbeatInterval(60000);
  Client->SetActive(true);
  ASSERT_TRUE(zvPtfWaitUntil([&] { return Server->KeepAlivesReceived.load() == 1; })) << "the tick at start";
  TzvHbRecord r(Client->TransportID());
  ASSERT_EQ(0, r.code);
  EXPECT_EQ(60000u, r.rt->brtHeartbeatInterval) << "the registration carries the client's interval";
  clock.Set(512345);
  ClientTicks.Grant();
  ASSERT_TRUE(zvPtfWaitUntil([&] { return Server->KeepAlivesReceived.load() == 2; }));
  EXPECT_EQ(512345u, r.rt->brtLastMessage.load());
  ASSERT_TRUE(zvPtfWaitUntil([&] { return ClientTicks.Intervals().size() >= 2; }));
  for (uint32_t interval : ClientTicks.Intervals())
    EXPECT_EQ(60000u, interval);
  EXPECT_EQ(2, Server->KeepAlivesReceived.load()) << "no tick without a granted interval";
}

TEST_F(TzvPooledHeartbeat, TheEleventhEscapingExceptionEndsTheThread) {
  std::atomic<int> calls{0};
  Client->OnSendKeepAlive = [&] {
    ++calls;
    throw EzvBaseException(zvrcInvalidParameter);
  };
  Client->SetHeartbeatInterval(60000);
  Client->SetActive(true);
  TzvHeartbeatThread* t = Client->btHeartbeatThread;
  ASSERT_NE(nullptr, t);
  ASSERT_TRUE(zvPtfWaitUntil([&] { return calls.load() == 1; }));
  ClientTicks.Grant(10);
  ASSERT_TRUE(zvPtfWaitUntil([&] { return t->Waiting(); })) << "the thread's work ended";
  EXPECT_EQ(11, calls.load());
  EXPECT_EQ(11, t->Errors());
  ClientTicks.Grant(1);
  EXPECT_EQ(11, calls.load());
  Client->SetActive(false);
  EXPECT_EQ(nullptr, Client->btHeartbeatThread);
}

TEST_F(TzvPooledHeartbeat, AKeepAliveOnACutConnectionGoesOutOnAnotherAndAFailedTransportSendsNone) {
  Client->SetActive(true);
  // Two connections, so that the registration outlives the one that is cut; the cut one is on top of the stack.
  TzvBaseClientConnection* kept = Client->btGetConnection();
  TzvBaseClientConnection* c = Client->btGetConnection();
  kept->Deactivate();
  c->ForceDisconnect();
  c->Deactivate();
  const int32_t connects = Client->Connects.load();
  Client->btSendKeepAlive();
  EXPECT_TRUE(zvPtfWaitUntil([&] { return Server->KeepAlivesReceived.load() == 1; }));
  EXPECT_EQ(1, Client->ClientConnectionCount()) << "the cut connection was freed";
  EXPECT_EQ(1, Client->IdleConnectionCount()) << "the keep-alive went out on the other one, which is back";
  EXPECT_EQ(connects, Client->Connects.load());
  // A failed transport: nothing goes out, nothing is tried.
  Client->btFailed.store(true);
  Client->btSendKeepAlive();
  EXPECT_EQ(connects, Client->Connects.load());
  EXPECT_EQ(1, Server->KeepAlivesReceived.load());
  Client->btFailed.store(false);
}

TEST_F(TzvPooledWatchdog, SilentForTwiceTheHeartbeatIsNotDueTheFirstCheckAfterFailsIt) {
  TzvPtfTestClock clock(100000);
  int fd = Raw();
  const TzvTransportID handle = Register(fd, 2, nullptr, 10000);
  AddSession(handle, 61);
  clock.Set(120000); // silent exactly 20,000 ms
  Server->btCheckLostConnections();
  EXPECT_TRUE(zvHbAlive(handle));
  clock.Set(120001);
  Server->btCheckLostConnections();
  EXPECT_FALSE(zvHbAlive(handle));
  std::lock_guard<std::mutex> guard(Handler->Lock);
  EXPECT_EQ(std::vector<TzvSessionID>{61}, Handler->Failed);
}

TEST_F(TzvPooledWatchdog, ALostRegistrationFailsOnlyAfterTheTimeoutAndAnAttachClearsTheLostState) {
  TzvPtfTestClock clock(200000);
  Server->SetLostConnectionTimeout(10000);
  struct TCase {
    bool reattach;
    uint64_t after;
    bool alive;
  } cases[] = {{false, 10000, true}, {false, 10001, false}, {true, 50000, true}};
  for (const TCase& c : cases) {
    clock.Set(200000);
    int a = Raw();
    uint32_t marker = 0;
    const TzvTransportID handle = Register(a, 2, &marker);
    AddSession(handle, 70);
    TzvHbRecord r(handle);
    ASSERT_EQ(0, r.code);
    shutdown(a, SHUT_RDWR);
    ASSERT_TRUE(zvPtfWaitUntil([&] { return r.rt->brtIsLost.load(); }));
    EXPECT_EQ(200000u, r.rt->brtLastMessage.load()) << "lost at the time its last connection went";
    if (c.reattach) {
      int b = Raw();
      uint8_t body[4];
      zvWriteUInt32LE(body, marker);
      ASSERT_EQ(0, Exchange(b, Encode(Header(zvmtAttachConnection, handle, 0, 2, 0), body, 4)).h.bhErrorCode);
      EXPECT_FALSE(r.rt->brtIsLost.load());
    }
    clock.Set(200000 + c.after);
    Server->btCheckLostConnections();
    EXPECT_EQ(c.alive, zvHbAlive(handle)) << "after " << c.after << (c.reattach ? " with a new connection" : "");
    r.rt->brtFail();
  }
}

TEST_F(TzvPooledWatchdog, ATickPostsTheCheckOnlyWithAWaitingWorkerAndARegistration) {
  TzvWatchdogThread* wd = Server->btWatchdogThread;
  ASSERT_NE(nullptr, wd) << "a listening transport starts the watchdog";
  // The watchdog thread arms its timer once it runs, which may be after the transport's start returned.
  ASSERT_TRUE(zvPtfWaitUntil([&] { return !ServerTicks.Intervals().empty(); }));
  EXPECT_EQ(std::vector<uint32_t>{10000}, ServerTicks.Intervals());
  // No registration yet: nothing posted (a raw connection makes a worker, so one waits).
  int fd = Raw();
  ASSERT_TRUE(zvPtfWaitUntil([&] { return Server->WaitingWorkers() > 0; }));
  wd->wdtWatchdog();
  Server->btBreath();
  EXPECT_EQ(0, Server->LostConnectionChecks.load());
  Register(fd, 2);
  // A granted tick of the thread itself posts key 3; a worker runs the check.
  ServerTicks.Grant();
  ASSERT_TRUE(zvPtfWaitUntil([&] { return Server->LostConnectionChecks.load() == 1; }));
  EXPECT_EQ(1, wd->Ticks());
}

TEST_F(TzvPooledWatchdog, TwoTicksNeverRunTheCheckAtOnce) {
  int fd = Raw();
  Register(fd, 2);
  std::mutex gate;
  std::unique_lock<std::mutex> hold(gate);
  std::atomic<int> inside{0};
  Server->OnCheckLostConnections = [&] {
    ++inside;
    std::lock_guard<std::mutex> wait(gate);
  };
  Server->CompletionQueue()->Post(zvckWatchdog, 0, 0, nullptr);
  // Whatever the waits answer, the gate opens and the check has left it before the gate and the counter go out of
  // scope (a worker still blocked on a destroyed mutex would abort the run).
  const bool entered = zvPtfWaitUntil([&] { return inside.load() == 1; });
  EXPECT_TRUE(entered) << "the first check did not start";
  if (entered) {
    // The second key is taken by another worker while the first check runs: skipped. Waited for as such: a breath
    // alone could be taken before the worker holding the second key has looked at the running check.
    Server->CompletionQueue()->Post(zvckWatchdog, 0, 0, nullptr);
    EXPECT_TRUE(zvPtfWaitUntil([&] { return Server->btWatchdogSkips.load() == 1; })) << "the second key was not skipped";
  }
  hold.unlock();
  ASSERT_TRUE(zvPtfWaitUntil([&] { return Server->btProcessingWatchdog.load() == 0; }));
  Server->btBreath();
  if (entered) {
    EXPECT_EQ(1, Server->LostConnectionChecks.load());
    EXPECT_EQ(1, inside.load());
  }
  Server->OnCheckLostConnections = nullptr;
}

TEST_F(TzvPooledWatchdog, StoppingEndsTheWatchdogAndTheHeartbeat) {
  Client->SetHeartbeatInterval(60000);
  Client->SetActive(true);
  ASSERT_NE(nullptr, Client->btHeartbeatThread);
  Client->SetActive(false);
  EXPECT_EQ(nullptr, Client->btHeartbeatThread);
  Server->SetActive(false);
  EXPECT_EQ(nullptr, Server->btWatchdogThread);
  // Starting again starts them again.
  Server->SetActive(true);
  EXPECT_NE(nullptr, Server->btWatchdogThread);
}
