// Registration (types 10 and 12), the life of registration and session records, handle lookups, and the workers.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "zvllConst.h"
#include "zvptPooledTransportFixture.h"
#include "platform/zvplCompletionQueue.h"

using TzvPooledRegistration = TzvPooledTransportFixture;

namespace {

template <class F> bool zvRegistrationWaitFor(F aCondition) {
  for (int i = 0; i < 2000; ++i) {
    if (aCondition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return aCondition();
}

// A server connection without a socket: counts the completions that reach it.
class TzvRegistrationCountingConnection : public TzvBaseServerConnection {
public:
  using TzvBaseServerConnection::TzvBaseServerConnection;
  void DoWrite(TzvTransportID, TzvSessionID, TzvThreadPriority, TzvMsgID, uint8_t, uint32_t, uint8_t, uint32_t,
               const void*, int32_t) override {}
  int32_t Read(TzvBaseHeader&, void*, int32_t) override { return 0; }
  void Read(TzvReplyCallback, void*) override {}
  void ForceDisconnect() override {}
  void IoCompleted(uint32_t, int32_t) override { ++Taken; }
  std::atomic<int32_t> Taken{0};
};

} // namespace

TEST_F(TzvPooledRegistration, RegisterAnswersHandleAndRandomMarkerAndReadsTheHeartbeat) {
  int a = Raw(), b = Raw(), c = Raw();
  uint32_t markerA = 0, markerB = 0;
  TzvTransportID ha = Register(a, 2, &markerA, 1500);
  TzvTransportID hb = Register(b, 2, &markerB, 0);
  EXPECT_NE(0u, ha);
  EXPECT_NE(0xFFFFFFFFu, ha);
  EXPECT_NE(ha, hb);
  EXPECT_NE(0u, markerA);
  EXPECT_NE(markerA, markerB);
  // A body of another length: heartbeat 0.
  TzvPtfAnswer ans = Exchange(c, Encode(Header(zvmtRegisterTransport, 0, 0, 2, 0), "abc", 3));
  ASSERT_EQ(0, ans.h.bhErrorCode);
  struct TCase {
    TzvTransportID handle;
    uint64_t heartbeat;
  } cases[] = {{ha, 1500}, {hb, 0}, {ans.h.bhTransportID, 0}};
  for (const TCase& t : cases) {
    TzvBaseRemoteTransport* rt = nullptr;
    ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(t.handle, rt));
    EXPECT_EQ(t.heartbeat, rt->brtHeartbeatInterval);
    EXPECT_EQ(2, rt->brtRemoteMsgVersion);
    rt->Unlock();
  }
  // A second type 10 on a registered connection: 9990 with the existing handle.
  ans = Exchange(a, Encode(Header(zvmtRegisterTransport, 0, 7, 2, 3), "\0\0\0\0", 4));
  EXPECT_EQ(zvmtRegisterTransportReply, ans.h.bhMsgType);
  EXPECT_EQ(9990, ans.h.bhErrorCode);
  EXPECT_EQ(ha, ans.h.bhTransportID);
  EXPECT_EQ(7u, ans.h.bhSessionID);
  EXPECT_EQ(3u, ans.h.bhMsgID);
  EXPECT_TRUE(ans.rest.empty());
  EXPECT_EQ(3, Server->RemoteTransportCount());
}

TEST_F(TzvPooledRegistration, AttachRequiresTheMarker) {
  int a = Raw();
  uint32_t marker = 0;
  TzvTransportID handle = Register(a, 2, &marker);
  int b = Raw();
  uint8_t body[4];
  struct TCase {
    TzvTransportID handle;
    int bodyLen;
    uint32_t marker;
    TzvTransportID answered;
  } refused[] = {
      {handle, 4, marker ^ 1, handle}, // wrong marker
      {handle, 0, 0, handle},          // no marker at all
      {handle, 3, marker, handle},     // a marker of the wrong length
      {handle ^ 0x00100000u, 4, marker, 0},
      {0, 4, marker, 0},
      {0xFFFFFFFFu, 4, marker, 0},
  };
  for (const TCase& t : refused) {
    zvWriteUInt32LE(body, t.marker);
    TzvPtfAnswer ans = Exchange(b, Encode(Header(zvmtAttachConnection, t.handle, 0, 2, 0), body, t.bodyLen));
    ASSERT_TRUE(ans.ok);
    EXPECT_EQ(zvmtRegisterTransportReply, ans.h.bhMsgType);
    EXPECT_EQ(9990, ans.h.bhErrorCode);
    EXPECT_EQ(t.answered, ans.h.bhTransportID);
  }
  // Still unregistered: a request naming the registration is refused, and the connection may still register.
  TzvSessionID session = AddSession(handle, 55);
  TzvPtfAnswer ans = Exchange(b, Encode(Header(zvmtRequest, handle, session, 2, 9)));
  EXPECT_EQ(zvmtReply, ans.h.bhMsgType);
  EXPECT_EQ(9990, ans.h.bhErrorCode);
  // The right marker attaches; requests of the registration's sessions are then served on this connection too.
  int c = Raw();
  zvWriteUInt32LE(body, marker);
  ans = Exchange(c, Encode(Header(zvmtAttachConnection, handle, 0, 2, 0), body, 4));
  EXPECT_EQ(0, ans.h.bhErrorCode);
  EXPECT_EQ(handle, ans.h.bhTransportID);
  Handler->OnProcess = [](TzvDataMessage* m) { TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0); };
  ans = Exchange(c, Encode(Header(zvmtRequest, handle, session, 2, 9)));
  EXPECT_EQ(0, ans.h.bhErrorCode);
  // A second attach on it: 9990 with the handle.
  ans = Exchange(c, Encode(Header(zvmtAttachConnection, handle, 0, 2, 0), body, 4));
  EXPECT_EQ(9990, ans.h.bhErrorCode);
  EXPECT_EQ(handle, ans.h.bhTransportID);
}

TEST_F(TzvPooledRegistration, LastConnectionWithoutSessionsFreesTheRecordAtOnceWithSessionsItStaysLost) {
  int a = Raw();
  TzvTransportID plain = Register(a, 2);
  int b = Raw();
  TzvTransportID withSession = Register(b, 2);
  AddSession(withSession, 55);
  ASSERT_EQ(2, Server->RemoteTransportCount());
  close(a);
  close(b);
  RawSockets.clear();
  ASSERT_TRUE(zvRegistrationWaitFor([&] { return Server->RemoteTransportCount() == 1; }));
  TzvBaseRemoteTransport* rt = nullptr;
  EXPECT_EQ(9990, TzvBaseRemoteTransport::LookupByID(plain, rt));
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(withSession, rt));
  EXPECT_TRUE(zvRegistrationWaitFor([&] { return rt->brtIsLost.load(); }));
  EXPECT_EQ(1, rt->SessionCount());
  rt->Unlock();
}

TEST_F(TzvPooledRegistration, FailReportsEachSessionOnceAndClosesEveryConnection) {
  int a = Raw();
  uint32_t marker = 0;
  TzvTransportID handle = Register(a, 2, &marker);
  int b = Raw();
  uint8_t body[4];
  zvWriteUInt32LE(body, marker);
  ASSERT_EQ(0, Exchange(b, Encode(Header(zvmtAttachConnection, handle, 0, 2, 0), body, 4)).h.bhErrorCode);
  AddSession(handle, 55);
  AddSession(handle, 56);
  TzvBaseRemoteTransport* rt = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(handle, rt));
  rt->brtFail();
  rt->brtFail(); // once
  rt->Unlock();
  {
    std::lock_guard<std::mutex> guard(Handler->Lock);
    std::multiset<TzvSessionID> failed(Handler->Failed.begin(), Handler->Failed.end());
    EXPECT_EQ((std::multiset<TzvSessionID>{55, 56}), failed);
  }
  // Both connections were cut: the raw ends read end-of-stream.
  for (int fd : {a, b}) {
    TzvBaseHeader h;
    std::vector<uint8_t> rest;
    EXPECT_FALSE(zvSocketPairReadMessage(fd, h, rest));
  }
  EXPECT_TRUE(zvRegistrationWaitFor([&] { return Server->RemoteTransportCount() == 0; }));
  EXPECT_EQ(9990, TzvBaseRemoteTransport::LookupByID(handle, rt));
}

TEST_F(TzvPooledRegistration, LookupsOfForeignValuesAnswer9990WithoutReadingFreedMemory) {
  int a = Raw();
  TzvTransportID live = Register(a, 2);
  TzvSessionID session = AddSession(live, 55);
  int b = Raw();
  TzvTransportID stale = Register(b, 2);
  close(b);
  RawSockets.pop_back();
  ASSERT_TRUE(zvRegistrationWaitFor([&] { return Server->RemoteTransportCount() == 1; }));
  // The freed record's slot is reused by a later record: the old value still names nothing.
  int c = Raw();
  Register(c, 2);
  TzvBaseRemoteTransport* rt = nullptr;
  std::vector<TzvTransportID> values = {0u, 0xFFFFFFFFu, stale, session, live ^ 0xFFF00000u, live + 1};
  uint32_t seed = 12345;
  for (int i = 0; i < 200; ++i) {
    seed = seed * 1103515245u + 12345u;
    values.push_back(seed);
  }
  for (TzvTransportID v : values) {
    if (v == live) continue;
    TzvResult code = TzvBaseRemoteTransport::LookupByID(v, rt);
    if (code == 0) {
      // A random value may name the third record; it must then be that record.
      EXPECT_EQ(v, rt->Handle());
      rt->Unlock();
      continue;
    }
    EXPECT_EQ(9990, code) << std::hex << v;
    EXPECT_EQ(nullptr, rt);
  }
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(live, rt));
  TzvBaseRemoteSession* s = nullptr;
  for (TzvSessionID v : {0u, 0xFFFFFFFFu, live, session ^ 0x00100000u, session + 1})
    EXPECT_EQ(9990, TzvBaseRemoteSession::LookupByID(rt, v, s)) << std::hex << v;
  EXPECT_EQ(9990, TzvBaseRemoteSession::LookupByID(nullptr, session, s)) << "another registration";
  ASSERT_EQ(0, TzvBaseRemoteSession::LookupByID(rt, session, s));
  s->Unlock();
  s->Free(); // released
  EXPECT_EQ(9990, TzvBaseRemoteSession::LookupByID(rt, session, s));
  rt->Unlock();
}

TEST(PooledWireHandles, NeitherZeroNorAllOnesIsIssued) {
  // 16 slot bits: with every other slot held, the last slot runs through all its generations; the one that would
  // give 0xFFFFFFFF is skipped.
  static int object;
  auto* table = new TzvHandleTable<int, 16>();
  std::vector<TzvHandle> held;
  for (uint32_t i = 0; i < TzvHandleTable<int, 16>::zvhCapacity; ++i)
    held.push_back(zvAllocateWireHandle(*table, &object));
  TzvHandle last = held.back();
  bool sawTop = false;
  for (uint32_t g = 0; g < 70000; ++g) {
    ASSERT_TRUE(table->Release(last));
    last = zvAllocateWireHandle(*table, &object);
    ASSERT_NE(0xFFFFFFFFu, last);
    ASSERT_NE(0u, last);
    sawTop |= TzvHandleTable<int, 16>::GenerationOf(last) == 0xFFFE;
  }
  EXPECT_TRUE(sawTop) << "the generations came round";
  for (TzvHandle h : held)
    EXPECT_NE(0u, h);
  delete table;
}

TEST_F(TzvPooledRegistration, AWorkerIsCreatedOnlyWhenNoneWaits) {
  for (int i = 0; i < 4; ++i) {
    Raw();
    ASSERT_TRUE(zvRegistrationWaitFor([&] { return Server->WaitingWorkers() == Server->WorkerCount(); }));
  }
  EXPECT_EQ(1, Server->WorkerCount()) << "idle accepts find the first worker waiting";
}

TEST_F(TzvPooledRegistration, BreathReturnsAfterEveryEarlierCompletionWasTakenWhileAWorkerIsBlocked) {
  int a = Raw();
  TzvTransportID handle = Register(a, 2);
  TzvSessionID session = AddSession(handle, 55);
  std::atomic<bool> release{false}, blocked{false};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    blocked = true;
    zvRegistrationWaitFor([&] { return release.load(); });
    TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0);
  };
  ASSERT_TRUE(zvSocketPairWriteRaw(a, Encode(Header(zvmtRequest, handle, session, 2, 1))));
  ASSERT_TRUE(zvRegistrationWaitFor([&] { return blocked.load(); }));
  auto* counting = new TzvRegistrationCountingConnection(Server.Get());
  for (int i = 0; i < 50; ++i)
    counting->bscPostCompletion(0, 0);
  Server->btBreath();
  // Every completion queued before the breath marker has left the queue (taken by the workers that are not blocked).
  EXPECT_EQ(0u, Server->CompletionQueue()->Count());
  EXPECT_TRUE(zvRegistrationWaitFor([&] { return counting->Taken.load() == 50; }));
  release = true;
  TzvBaseHeader h;
  std::vector<uint8_t> rest;
  EXPECT_TRUE(zvSocketPairReadMessage(a, h, rest));
  counting->Free();
}

TEST_F(TzvPooledRegistration, StoppingPostsTwoQuitKeysPerWorkerAndKeepsItsBounds) {
  int a = Raw();
  TzvTransportID handle = Register(a, 2);
  TzvSessionID session = AddSession(handle, 55);
  int b = Raw();
  TzvTransportID handleB = Register(b, 2);
  TzvSessionID sessionB = AddSession(handleB, 56);
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    ++blocked;
    while (!release.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0);
  };
  // Two requests held inside the handler: two busy workers and one waiting.
  ASSERT_TRUE(zvSocketPairWriteRaw(a, Encode(Header(zvmtRequest, handle, session, 2, 1))));
  ASSERT_TRUE(zvRegistrationWaitFor([&] { return blocked.load() == 1; }));
  ASSERT_TRUE(zvRegistrationWaitFor([&] { return Server->WaitingWorkers() >= 1; }));
  ASSERT_TRUE(zvSocketPairWriteRaw(b, Encode(Header(zvmtRequest, handleB, sessionB, 2, 1))));
  ASSERT_TRUE(zvRegistrationWaitFor([&] { return blocked.load() == 2; }));
  ASSERT_TRUE(zvRegistrationWaitFor([&] { return Server->WaitingWorkers() >= 1; }));
  const int32_t workers = Server->WorkerCount();
  EXPECT_EQ(3, workers);
  std::atomic<int32_t> quitKeys{-1};
  Server->OnQuitKeysPosted = [&](int32_t n) { quitKeys = n; };
  // The waits are recorded, not slept; the held requests go on once the last bound was reached.
  Server->SleepsAreRecordedOnly = true;
  Server->OnSleep = [&](size_t aCount) {
    if (aCount >= 401) release = true;
  };
  Server->SetActive(false);
  EXPECT_EQ(2 * workers, quitKeys.load());
  std::lock_guard<std::mutex> guard(Server->WaitLock);
  // Messages being served before the registrations fail 50, registrations 50, messages being served 50, connections
  // 50, workers 201 passes of 100 ms: each step gives up at its bound and the sequence goes on.
  EXPECT_EQ(401u, Server->Waits.size());
  for (uint32_t w : Server->Waits)
    EXPECT_EQ(100u, w);
}

namespace {

// The threads of this process, counted in /proc.
int zvRegistrationThreadCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

} // namespace

// Workers made for a burst end once idle: twelve requests held at once make twelve workers; after they are answered
// the workers above the minimum end after the idle time (set small here), and the process's thread count is back
// near its start. One worker stays waiting throughout.
TEST_F(TzvPooledRegistration, WorkersMadeForABurstEndAfterTheIdleTime) {
  Server->SetIdleThreadTimeout(100);
  Server->SetMinServerThreads(1);
  const int threadsBefore = zvRegistrationThreadCount();
  constexpr int kBurst = 12;
  // Shared with the handler, which may still run on a worker after the test body.
  struct TState {
    std::atomic<bool> Release{false};
    std::atomic<int> Blocked{0}, Answered{0};
  };
  auto state = std::make_shared<TState>();
  Handler->OnProcess = [state](TzvDataMessage* m) {
    ++state->Blocked;
    while (!state->Release.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0);
    ++state->Answered;
  };
  for (int i = 0; i < kBurst; ++i) {
    const int fd = Raw();
    const TzvTransportID handle = Register(fd, 2);
    const TzvSessionID session = AddSession(handle, 200 + i);
    ASSERT_TRUE(zvSocketPairWriteRaw(fd, Encode(Header(zvmtRequest, handle, session, 2, 1))));
  }
  ASSERT_TRUE(zvRegistrationWaitFor([&] { return state->Blocked.load() == kBurst; }));
  EXPECT_GE(Server->WorkerCount(), kBurst);
  EXPECT_GE(zvRegistrationThreadCount(), threadsBefore + kBurst - 1);
  state->Release = true;
  ASSERT_TRUE(zvRegistrationWaitFor([&] { return state->Answered.load() == kBurst; }));
  EXPECT_TRUE(zvRegistrationWaitFor([&] { return Server->WorkerCount() <= 2; })) << Server->WorkerCount();
  EXPECT_TRUE(zvRegistrationWaitFor([&] { return zvRegistrationThreadCount() <= threadsBefore + 2; }))
      << zvRegistrationThreadCount() << " threads, " << threadsBefore << " before the burst";
  EXPECT_GE(Server->WaitingWorkers(), 1) << "one worker stays waiting";
}
