// Session callbacks: the record's TzvRemoteSessionCallback (session info, data store, requests through the reply slot,
// disconnection, notifications), the client's TzvLocalSessionCallback and which one btSessionCallback answers.
#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>

#include "zvllConst.h"
#include "zvllMemoryManager.h"
#include "zvllStreams.h"
#include "zvptPooledTransportFixture.h"
#include "zvptSessionCallback.h"

namespace {

// Polls every 5 ms for up to 2000 rounds, about 10 seconds, and checks once more after the last
// sleep so that a late success still counts.
template <class F> bool zvScWaitFor(F aCondition) {
  for (int i = 0; i < 2000; ++i) {
    if (aCondition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return aCondition();
}

// A value whose destruction can be counted, to show who still holds it. Without a counter it is
// just a plain object.
class TzvScValue : public TzvInterfacedObject {
public:
  explicit TzvScValue(std::atomic<int>* aDestroyed = nullptr) : fDestroyed(aDestroyed) {}
  ~TzvScValue() override {
    if (fDestroyed != nullptr) ++*fDestroyed;
  }

private:
  // Not owned: the counter must outlive every value that points to it.
  std::atomic<int>* fDestroyed;
};

// Adds one to a shared counter each time it is told of a disconnection, so several notifiers can
// report into one total. The counter is held by reference and must outlive them.
class TzvScNotifier : public TzvInterfacedObject, public IzvSessionNotifier {
public:
  explicit TzvScNotifier(std::atomic<int>& aCount) : fCount(aCount) {}
  void Disconnected() override { ++fCount; }

private:
  std::atomic<int>& fCount;
};

// Only calls is atomic. The recorder writes code before it raises calls, so code is valid once
// calls is no longer 0.
struct TzvScReply {
  std::atomic<int> calls{0};
  uint32_t code = 0;
};
void zvScRecordReply(TzvMsgID, uint32_t aErrorCode, const void*, int32_t, void* aCookie) {
  auto* r = static_cast<TzvScReply*>(aCookie);
  r->code = aErrorCode;
  ++r->calls;
}

// A connection without a socket that drops what is written (a client serving its server's messages directly).
class TzvScSilentConnection : public TzvBaseConnection {
public:
  using TzvBaseConnection::TzvBaseConnection;
  void Deactivate() override {}
  void DoWrite(TzvTransportID, TzvSessionID, TzvThreadPriority, TzvMsgID, uint8_t, uint32_t, uint8_t, uint32_t,
               const void*, int32_t) override {}
  int32_t Read(TzvBaseHeader&, void*, int32_t) override { return 0; }
  void Read(TzvReplyCallback, void*) override {}
  void ForceDisconnect() override {}
};

// A client whose requests never call back.
class TzvScMuteTransport : public TzvSocketPairTransport {
public:
  // Reports success without ever using the reply callback, which leaves a waiting reply slot as it
  // was set up.
  TzvResult Request(TzvTransportID, TzvSessionID, TzvThreadPriority, TzvMsgID, uint32_t, const void*, int32_t,
                    TzvReplyCallback, void*) override {
    return 0;
  }
};

} // namespace

// Logs a client in at the server, whose engine always answers session 901. Tests can thus tell the
// engine's number from the handle that LogIn returns.
class TzvPooledSessionCallback : public TzvPooledTransportFixture {
protected:
  void SetUp() override {
    TzvPooledTransportFixture::SetUp();
    Server->OnAddSession = [](TzvObject*, const TzvString&, const TzvString&, uint32_t, int32_t,
                              TzvSessionID& aSessionID, int32_t& aServerVersion) {
      aSessionID = 901;
      aServerVersion = 30900;
      return TzvResult(0);
    };
  }

  // Activates the client and returns the session's handle. It uses EXPECT because ASSERT cannot be
  // used in a function that returns a value, so callers that depend on the handle have to check it
  // themselves.
  TzvSessionID LogIn() {
    Client->SetActive(true);
    int32_t serverVersion = 0;
    TzvSessionID session = 0;
    EXPECT_EQ(0, Client->EstablishConnection(0, u"u", u"p", 0, 30900, serverVersion, session));
    return session;
  }
};

TEST(PooledSessionDataStore, AStoredNameKeepsItsFirstValueAndTakeRemovesIt) {
  std::atomic<int> destroyed{0};
  {
    TzvRef<TzvRemoteSessionCallback> cb = zvNew<TzvRemoteSessionCallback>(0, 0, 5);
    TzvRef<IzvSessionDataStore> store = zvQueryInterface<IzvSessionDataStore>(cb);
    ASSERT_TRUE(store);
    TzvRef<TzvScValue> first = zvNew<TzvScValue>(&destroyed), second = zvNew<TzvScValue>(&destroyed);
    // Filled beforehand, so the check after the first store proves that StoreValue clears it when
    // the name was free.
    TzvRef<IzvInterface> existing(static_cast<IzvInterface*>(second.Get()));
    store->StoreValue(u"cursor", first.Get(), existing);
    EXPECT_FALSE(existing) << "nothing was there";
    // The same name in other letter case finds the same entry. The second value is refused and the
    // first one is handed back in existing.
    store->StoreValue(u"CURSOR", second.Get(), existing);
    EXPECT_EQ(static_cast<IzvInterface*>(first.Get()), existing.Get()) << "the first stays";
    // Drops the extra reference to the first value; otherwise the count below would be 3 and not
    // 2.
    existing = nullptr;
    EXPECT_EQ(static_cast<IzvInterface*>(first.Get()), store->GetValue(u"cursor").Get());
    EXPECT_EQ(2, first->RefCount()) << "ours and the store's";
    EXPECT_EQ(1, second->RefCount()) << "the refused value is not kept";
    // Taking removes the entry and hands over the store's reference: the count stays 2 while taken
    // holds it and falls to 1 when taken is cleared.
    TzvRef<IzvInterface> taken = store->TakeValue(u"cursor");
    EXPECT_EQ(static_cast<IzvInterface*>(first.Get()), taken.Get());
    EXPECT_FALSE(store->GetValue(u"cursor"));
    EXPECT_FALSE(store->TakeValue(u"cursor"));
    taken = nullptr;
    EXPECT_EQ(1, first->RefCount());
    // What is still stored goes with the callback.
    store->StoreValue(u"kept", zvNew<TzvScValue>(&destroyed).Get(), existing);
    // Clearing these two destroys both values, as nothing else refers to them. The third is held
    // by the store alone, so the counter stands at 2 here and reaches 3 when the callback goes out
    // of scope.
    first = nullptr;
    second = nullptr;
    EXPECT_EQ(2, destroyed.load());
  }
  EXPECT_EQ(3, destroyed.load());
}

// Six threads add the first notifiers of a fresh callback together. If two of them could each set
// up their own notification list, some notifiers would be lost and the count would stay below six.
// Twenty rounds give such a race more chances to show.
TEST(PooledSessionNotifications, PublishedOnceWhenManyThreadsAskAtOnce) {
  for (int round = 0; round < 20; ++round) {
    TzvRef<TzvRemoteSessionCallback> cb = zvNew<TzvRemoteSessionCallback>(0, 0, 5);
    std::atomic<int> told{0};
    constexpr int kThreads = 6;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        // Holds each thread until all six have arrived, so that the calls below overlap as much as
        // possible.
        start.arrive_and_wait();
        // The temporary reference ends with this statement. The notifier lives on only through the
        // reference that the callback keeps.
        cb->AddNotifier(zvNew<TzvScNotifier>(told).Get());
      });
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(kThreads, cb->Notifications()->Count());
    // The total is checked directly afterwards, so Disconnect has to tell all notifiers before it
    // returns.
    cb->Disconnect();
    EXPECT_EQ(kThreads, told.load());
    EXPECT_EQ(0u, cb->SessionHandle());
  }
}

TEST_F(TzvPooledSessionCallback, ARequestsCallbackIsItsRecordsAndEndsWithTheSession) {
  const TzvSessionID session = LogIn();
  ASSERT_NE(0u, session);
  EXPECT_FALSE(Server->btSessionCallback()) << "no request served on this thread";
  std::mutex lock;
  // These references keep the callback alive past the end of the session, which the last part of
  // the test depends on.
  std::vector<TzvRef<IzvSessionCallback>> seen;
  std::atomic<uint32_t> liveCode{0}, directCode{0}, extra{77};
  std::atomic<int> told{0};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    TzvRef<IzvSessionCallback> cb = TzvBaseTransport::GetSessionCallback();
    {
      std::lock_guard<std::mutex> guard(lock);
      seen.push_back(cb);
    }
    // Only the first message adds a notifier, so the end of the session must raise told to exactly
    // 1.
    if (m->dmMsg == 1) {
      zvQueryInterface<IzvSessionNotifications>(cb)->AddNotifier(zvNew<TzvScNotifier>(told).Get());
      // The client offered no callback connection: a request through the callback cannot travel.
      TzvScReply r;
      cb->Request(0, 8, 1000, nullptr, 0, zvScRecordReply, &r);
      // Anything but exactly one call back is stored as 0, which then fails the comparison with
      // 11276.
      liveCode = r.calls.load() == 1 ? r.code : 0;
      // Starts at 77 so that the 0 found later proves the call set it, although the request itself
      // failed.
      uint32_t e = 77;
      directCode = static_cast<uint32_t>(
          zvQueryInterface<IzvSessionRequests>(cb)->ProcessRequestDirect(0, 8, 1000, nullptr, 0, nullptr, nullptr, 0, e));
      extra = e;
    }
    TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0);
  };
  TzvScReply r;
  Client->Request(0, session, 0, 1, 1000, nullptr, 0, zvScRecordReply, &r);
  Client->Request(0, session, 0, 2, 1000, nullptr, 0, zvScRecordReply, &r);
  // Read without the lock: each handler run adds its entry before it replies, and both requests
  // have been answered by now.
  ASSERT_EQ(2u, seen.size());
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(seen[0].Get(), seen[1].Get()) << "created once per record";
  auto* remote = dynamic_cast<TzvRemoteSessionCallback*>(seen[0].Get());
  ASSERT_NE(nullptr, remote);
  // The session info gives the engine's 901, while SessionHandle below gives the handle that the
  // client logged in with.
  EXPECT_EQ(901u, zvQueryInterface<IzvSessionInfo>(seen[0])->GetSessionID());
  EXPECT_EQ(session, remote->SessionHandle());
  EXPECT_EQ(Client->TransportID(), remote->TransportHandle());
  EXPECT_EQ(11276u, liveCode.load());
  EXPECT_EQ(11276u, directCode.load());
  EXPECT_EQ(0u, extra.load());
  // The session ends: the callback is disconnected, its notifiers hear it, and it stays usable as an object.
  Client->TerminateConnection(0, session, 1000);
  // The server may finish ending the session after the client's call has returned, so the notifier
  // is waited for before the handles are checked.
  ASSERT_TRUE(zvScWaitFor([&] { return told.load() == 1; }));
  EXPECT_EQ(0u, remote->SessionHandle());
  EXPECT_EQ(0u, remote->TransportHandle());
  TzvScReply after;
  // After the disconnection the code comes both as the result and through the reply callback,
  // which is still called exactly once.
  EXPECT_EQ(11276, seen[0]->Request(0, 9, 1000, nullptr, 0, zvScRecordReply, &after));
  EXPECT_EQ(1, after.calls.load()) << "called back at once";
  EXPECT_EQ(11276u, after.code);
  // A post has no reply to carry an error, and even without a session it answers 0, so its result
  // does not tell the caller that the session is gone.
  EXPECT_EQ(0, seen[0]->Post(0, 9, 1000, "x", 1));
  uint32_t e = 5;
  EXPECT_EQ(11276, zvQueryInterface<IzvSessionRequests>(seen[0])->ProcessRequestDirect(0, 9, 1000, nullptr, 0, nullptr,
                                                                                        nullptr, 0, e));
}

// Works on the records directly. Both lookups return their record locked, and the locks are held
// until the last use of record and rt at the end.
TEST_F(TzvPooledSessionCallback, AFailedRecordDropsItsCallbackAndMakesNoNewOne) {
  int fd = Raw();
  const TzvTransportID handle = Register(fd, 2);
  const TzvSessionID session = AddSession(handle, 55);
  TzvBaseRemoteTransport* rt = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(handle, rt));
  TzvBaseRemoteSession* record = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteSession::LookupByID(rt, session, record));
  TzvRef<IzvSessionCallback> cb = record->GetSessionCallback();
  ASSERT_TRUE(cb);
  // A second call must answer the same object while the record is alive.
  EXPECT_EQ(cb.Get(), record->GetSessionCallback().Get());
  std::atomic<int> told{0};
  zvQueryInterface<IzvSessionNotifications>(cb)->AddNotifier(zvNew<TzvScNotifier>(told).Get());
  // Checked without a wait: failing the record disconnects the callback and tells its notifier
  // before the call returns.
  record->brsFail();
  EXPECT_EQ(1, told.load());
  // A failed record answers nil instead of making a fresh callback for a dead session. The old
  // object is still valid here only because cb holds it.
  EXPECT_FALSE(record->GetSessionCallback());
  EXPECT_EQ(0u, dynamic_cast<TzvRemoteSessionCallback*>(cb.Get())->SessionHandle());
  record->Unlock();
  rt->Unlock();
}

TEST_F(TzvPooledSessionCallback, AClientServingItsServerGetsALocalOrTheRecordsCallback) {
  TzvFreeGuard<TzvSocketPairCommandHandler> clientHandler(new TzvSocketPairCommandHandler());
  Client->SetCommandHandler(clientHandler.Get());
  Client->SetActive(true);
  TzvRef<IzvSessionCallback> got;
  // The test calls btServeRequest itself and reads got right after each call, so the handler has
  // to run within that call.
  clientHandler->OnProcess = [&](TzvDataMessage*) { got = TzvBaseTransport::GetSessionCallback(); };
  // Stands in for the connection the message came from, so the handler can be driven without a
  // peer. The test frees it at the end.
  auto* c = new TzvScSilentConnection(Client.Get());
  // A callback of the client's own session (bhTransportID 0): a local callback for the handle the server named.
  TzvBaseHeader h = Header(zvmtPost, 0, 0x1234, 2, 6);
  Client->btServeRequest(c, h, 0, nullptr);
  ASSERT_TRUE(got);
  EXPECT_NE(nullptr, dynamic_cast<TzvLocalSessionCallback*>(got.Get()));
  EXPECT_EQ(0x1234u, zvQueryInterface<IzvSessionInfo>(got)->GetSessionID());
  // A session the server opened at the client (0xFFFFFFFF): the record's callback, which has no registration to go
  // through.
  const TzvSessionID handle = Client->btAddRemoteSession(nullptr, 42, 30900, 30900);
  // Cleared so that the next check cannot pass on the callback left from the first message.
  got = nullptr;
  h = Header(zvmtPost, 0xFFFFFFFFu, handle, 2, 6);
  Client->btServeRequest(c, h, 0, nullptr);
  ASSERT_TRUE(got);
  auto* remote = dynamic_cast<TzvRemoteSessionCallback*>(got.Get());
  ASSERT_NE(nullptr, remote);
  EXPECT_EQ(42u, remote->GetSessionID());
  EXPECT_EQ(0u, remote->TransportHandle());
  TzvScReply r;
  EXPECT_EQ(11276, got->Request(0, 3, 1000, nullptr, 0, zvScRecordReply, &r));
  // No session named: nil.
  got = zvNew<TzvLocalSessionCallback>(Client.Get(), 1);
  // With got filled beforehand, finding nil afterwards proves that the handler ran and was given
  // no callback.
  h = Header(zvmtPost, 0, 0, 2, 6);
  Client->btServeRequest(c, h, 0, nullptr);
  EXPECT_FALSE(got);
  got = nullptr;
  c->Free();
}

// Covers how ProcessRequestDirect delivers a reply in each of its modes, and what it answers when
// the reply carries another id or never comes.
TEST_F(TzvPooledSessionCallback, TheReplySlotTakesTheReplyOfItsIdOnly) {
  const TzvSessionID session = LogIn();
  Handler->OnProcess = [](TzvDataMessage* m) {
    // Message 11 is answered under id 12, so the slot waiting for 11 must not accept the reply.
    if (m->dmMsg == 11)
      TzvBaseTransport::Reply(12, 0, "other", 5); // a reply under another id
    else
      TzvBaseTransport::Reply(m->dmMsg, 0, "abc", 3);
  };
  TzvRef<TzvLocalSessionCallback> cb = zvNew<TzvLocalSessionCallback>(Client.Get(), session);
  EXPECT_EQ(session, cb->GetSessionID());
  // Mode 0: a new block.
  void* block = nullptr;
  uint32_t len = 0, extra = 9;
  // In mode 0 the out pointer receives a newly allocated block that belongs to the caller, who
  // releases it with zvFreeMem. Here it holds the 3 bytes of "abc".
  EXPECT_EQ(0, cb->ProcessRequestDirect(0, 10, 1000, "q", 1, &block, &len, 0, extra));
  EXPECT_EQ(0u, extra);
  ASSERT_EQ(3u, len);
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(0, std::memcmp(block, "abc", 3));
  zvFreeMem(block);
  // Modes 1 (rewound) and 2 (left at the end) append to a stream.
  for (uint8_t mode : {uint8_t(1), uint8_t(2)}) {
    TzvMemoryStream stream;
    stream.WriteBuffer("xy", 2);
    // In these modes the same parameter takes the stream itself and not the address of a pointer.
    // The 2 bytes already there plus the 3 of the reply make 5; mode 1 then leaves the position at
    // 0 and mode 2 at 5.
    EXPECT_EQ(0, cb->ProcessRequestDirect(0, 10, 1000, nullptr, 0, &stream, &len, mode));
    EXPECT_EQ(5, stream.Size());
    EXPECT_EQ(mode == 1 ? 0 : 5, stream.Position());
  }
  // Another id: 15522, nothing delivered.
  block = nullptr;
  // The pointer to the freed block was cleared first, so finding it still null shows that the
  // refused reply delivered nothing.
  EXPECT_EQ(15522, cb->ProcessRequestDirect(0, 11, 1000, nullptr, 0, &block, &len, 0));
  EXPECT_EQ(nullptr, block);
  // A post goes as an ordinary post of the session.
  std::atomic<TzvSessionID> posted{0};
  Handler->OnProcess = [&](TzvDataMessage* m) { posted = m->dmSessionID; };
  cb->ProcessPost(nullptr, 0, 13, 1000, "p", 1);
  // The handler sees the engine's number 901, not the handle the callback was made with. A post is
  // not answered, so its arrival has to be polled for.
  EXPECT_TRUE(zvScWaitFor([&] { return posted.load() == 901u; }));
  // No reply at all: the slot keeps 10756.
  TzvFreeGuard<TzvScMuteTransport> mute(new TzvScMuteTransport());
  TzvRef<TzvLocalSessionCallback> silent = zvNew<TzvLocalSessionCallback>(mute.Get(), 1);
  // The transport's Request answered 0, yet the result is 10756: the outcome is read from the
  // reply slot, not from what Request returned.
  EXPECT_EQ(10756, silent->ProcessRequestDirect(0, 10, 1000, nullptr, 0, &block, &len, 0));
}
