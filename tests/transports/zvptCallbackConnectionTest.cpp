// Callback connections: the client's offer (type 30/31), the server's idle list and its waits, requests, posts,
// broadcasts and session ends from server to client, and the client's callback threads.
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "zvllConst.h"
#include "zvptPooledTransportFixture.h"
#include "zvptPooledTransportThreads.h"

using TzvPooledCallbacks = TzvPooledTransportFixture;

namespace {

struct TzvCbReplyRecord {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> code{0};
  TzvMsgID msgID = 0;
  std::vector<uint8_t> data;
};

void zvCbRecordReply(TzvMsgID aMsgID, uint32_t aErrorCode, const void* aData, int32_t aLen, void* aCookie) {
  auto* r = static_cast<TzvCbReplyRecord*>(aCookie);
  r->msgID = aMsgID;
  r->code = aErrorCode;
  r->data.assign(static_cast<const uint8_t*>(aData), static_cast<const uint8_t*>(aData) + (aLen > 0 ? aLen : 0));
  ++r->calls;
}

// The registration record behind a handle, locked for the life of the holder.
struct TzvCbRecord {
  explicit TzvCbRecord(TzvTransportID aHandle) { code = TzvBaseRemoteTransport::LookupByID(aHandle, rt); }
  ~TzvCbRecord() {
    if (rt != nullptr) rt->Unlock();
  }
  TzvResult code = 0;
  TzvBaseRemoteTransport* rt = nullptr;
};

} // namespace

class TzvPooledCallbacksRaw : public TzvPooledTransportFixture {
protected:
  // A raw client connection registered and offered as a callback connection; answers its handle.
  TzvTransportID OfferCallback(int aSocket) {
    const TzvTransportID handle = Register(aSocket, 2);
    TzvPtfAnswer a = Exchange(aSocket, Encode(Header(zvmtCallbackConnection, handle, 0, 2, 0)));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(zvmtCallbackConnectionReply, a.h.bhMsgType);
    EXPECT_EQ(0, a.h.bhErrorCode);
    EXPECT_EQ(0u, a.h.bhSessionID);
    return handle;
  }
  // Waits until the registration holds aCount idle callback connections.
  bool IdleCallbacks(TzvTransportID aHandle, int32_t aCount) {
    TzvCbRecord r(aHandle);
    return r.rt != nullptr && zvPtfWaitUntil([&] { return r.rt->CallbackConnectionCount() == aCount; });
  }
  // Answers the request just read on a raw callback connection with a reply carrying aBody.
  static bool AnswerRequest(int aSocket, const TzvBaseHeader& aRequest, const std::string& aBody, uint16_t aCode = 0) {
    TzvBaseHeader h = Header(zvmtReply, aRequest.bhTransportID, aRequest.bhSessionID, 2, aRequest.bhMsgID);
    h.bhErrorCode = aCode;
    return zvSocketPairWriteRaw(aSocket, Encode(h, aBody.data(), aBody.size()));
  }
};

TEST_F(TzvPooledCallbacksRaw, TypeThirtyMustNameTheRegistrationOfItsConnection) {
  int a = Raw(), b = Raw(), loose = Raw();
  const TzvTransportID handleA = Register(a, 2);
  Register(b, 2);
  struct TCase {
    int socket;
    TzvTransportID named;
    uint16_t code;
  } cases[] = {
      {b, handleA, 9986},      // another client's registration
      {loose, handleA, 9986},  // a connection without registration
      {b, 0x7FFFFFF1u, 9990},  // no registration at all
      {a, handleA, 0},         // its own
  };
  for (const TCase& c : cases) {
    TzvPtfAnswer ans = Exchange(c.socket, Encode(Header(zvmtCallbackConnection, c.named, 0, 2, 9)));
    ASSERT_TRUE(ans.ok);
    EXPECT_EQ(zvmtCallbackConnectionReply, ans.h.bhMsgType);
    EXPECT_EQ(c.code, ans.h.bhErrorCode) << "named " << c.named;
  }
  EXPECT_TRUE(IdleCallbacks(handleA, 1));
  TzvCbRecord r(handleA);
  EXPECT_TRUE(r.rt->brtSupportsCallbacks.load());
}

TEST_F(TzvPooledCallbacksRaw, RequestsAndPostsTravelOverTheCallbackConnectionWithTheRightIds) {
  int fd = Raw();
  const TzvTransportID handle = OfferCallback(fd);
  ASSERT_TRUE(IdleCallbacks(handle, 1));
  const TzvSessionID own = AddSession(handle, 4711);
  struct TCase {
    TzvTransportID transportArg;
    TzvSessionID sessionArg;
    TzvTransportID wireTransport;
    TzvSessionID wireSession;
  } cases[] = {
      {0, 4711, 0, own},                          // a callback of the client's own session: its handle
      {handle, 0x1234, 0xFFFFFFFFu, 0x1234},      // a session the server opened at the client
  };
  for (const TCase& c : cases) {
    TzvCbReplyRecord reply;
    std::thread requester([&] {
      Server->Request(c.transportArg, c.sessionArg, 0, 77, 5000, "ping", 4, &zvCbRecordReply, &reply);
    });
    TzvBaseHeader h;
    std::vector<uint8_t> rest;
    ASSERT_TRUE(zvSocketPairReadMessage(fd, h, rest));
    EXPECT_EQ(zvmtRequest, h.bhMsgType);
    EXPECT_EQ(c.wireTransport, h.bhTransportID);
    EXPECT_EQ(c.wireSession, h.bhSessionID);
    EXPECT_EQ(77u, h.bhMsgID);
    EXPECT_EQ(std::vector<uint8_t>({'p', 'i', 'n', 'g'}), rest);
    ASSERT_TRUE(AnswerRequest(fd, h, "pong"));
    requester.join();
    EXPECT_EQ(1, reply.calls.load());
    EXPECT_EQ(0u, reply.code.load());
    EXPECT_EQ(std::vector<uint8_t>({'p', 'o', 'n', 'g'}), reply.data);
    EXPECT_TRUE(IdleCallbacks(handle, 1)) << "the connection went back to the idle list";

    EXPECT_EQ(0, Server->Post(c.transportArg, c.sessionArg, 0, 78, "note", 4, 5000));
    ASSERT_TRUE(zvSocketPairReadMessage(fd, h, rest));
    EXPECT_EQ(zvmtPost, h.bhMsgType);
    EXPECT_EQ(c.wireTransport, h.bhTransportID);
    EXPECT_EQ(c.wireSession, h.bhSessionID);
    EXPECT_EQ(78u, h.bhMsgID);
  }
}

TEST_F(TzvPooledCallbacksRaw, FailedLookupsReturnWithoutCallbackAndNoCallbackSupportGives11276) {
  int fd = Raw();
  const TzvTransportID plain = Register(fd, 2);
  TzvCbReplyRecord reply;
  // No session with that engine id, no registration with that handle: nobody is called back.
  EXPECT_NE(0, Server->Request(0, 999, 0, 1, 1000, nullptr, 0, &zvCbRecordReply, &reply));
  EXPECT_NE(0, Server->Request(0x7FFFFFF3u, 5, 0, 1, 1000, nullptr, 0, &zvCbRecordReply, &reply));
  EXPECT_EQ(0, reply.calls.load());
  // A client that never offered a callback connection: the request calls back 11276, a post does nothing.
  EXPECT_EQ(0, Server->Request(plain, 5, 0, 2, 1000, nullptr, 0, &zvCbRecordReply, &reply));
  EXPECT_EQ(1, reply.calls.load());
  EXPECT_EQ(11276u, reply.code.load());
  EXPECT_EQ(0, Server->Post(plain, 5, 0, 3, nullptr, 0, 1000));
  // Nothing was written to the client: the next message it reads is the answer to its own request.
  TzvPtfAnswer a = Exchange(fd, Encode(Header(zvmtRequest, plain, 0x55, 2, 40)));
  EXPECT_EQ(zvmtReply, a.h.bhMsgType);
  EXPECT_EQ(40u, a.h.bhMsgID);
}

TEST_F(TzvPooledCallbacksRaw, ARequestWhileEveryCallbackConnectionIsBusyWaitsUntilOneIsGivenBack) {
  int fd = Raw();
  const TzvTransportID handle = OfferCallback(fd);
  ASSERT_TRUE(IdleCallbacks(handle, 1));
  TzvCbRecord r(handle);
  TzvCbReplyRecord first, second;
  std::thread t1([&] { Server->Request(handle, 1, 0, 101, 20000, nullptr, 0, &zvCbRecordReply, &first); });
  TzvBaseHeader h1;
  std::vector<uint8_t> rest;
  ASSERT_TRUE(zvSocketPairReadMessage(fd, h1, rest));
  std::thread t2([&] { Server->Request(handle, 1, 0, 102, 20000, nullptr, 0, &zvCbRecordReply, &second); });
  ASSERT_TRUE(zvPtfWaitUntil([&] { return r.rt->brtWaitingForCallbacks.load() == 1; }));
  EXPECT_EQ(0, second.calls.load());
  ASSERT_TRUE(AnswerRequest(fd, h1, "one"));
  // The connection came back: the waiting request goes out on it.
  TzvBaseHeader h2;
  ASSERT_TRUE(zvSocketPairReadMessage(fd, h2, rest));
  EXPECT_EQ(102u, h2.bhMsgID);
  ASSERT_TRUE(AnswerRequest(fd, h2, "two"));
  t1.join();
  t2.join();
  EXPECT_EQ(0u, first.code.load());
  EXPECT_EQ(0u, second.code.load());
  EXPECT_EQ(std::vector<uint8_t>({'t', 'w', 'o'}), second.data);
}

TEST_F(TzvPooledCallbacksRaw, FailingTheRegistrationRaisesClosingInEveryWaiter) {
  int fd = Raw();
  const TzvTransportID handle = OfferCallback(fd);
  ASSERT_TRUE(IdleCallbacks(handle, 1));
  TzvCbRecord r(handle);
  TzvBaseServerConnection* held = r.rt->brtTakeCallbackConnection(0);
  ASSERT_NE(nullptr, held);
  constexpr int kWaiters = 3;
  std::mutex lock;
  std::vector<std::string> texts;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&] {
      try {
        TzvBaseServerConnection* c = r.rt->brtTakeCallbackConnection(60000);
        c->Deactivate();
        std::lock_guard<std::mutex> guard(lock);
        texts.push_back("got one");
      } catch (const EzvBaseException& e) {
        std::lock_guard<std::mutex> guard(lock);
        texts.push_back(zvStringToUtf8(e.Message()) + "/" + std::to_string(e.ErrorCode()));
      }
    });
  ASSERT_TRUE(zvPtfWaitUntil([&] { return r.rt->brtWaitingForCallbacks.load() == kWaiters; }));
  r.rt->brtFail();
  for (auto& t : waiters)
    t.join();
  ASSERT_EQ(size_t(kWaiters), texts.size());
  for (const std::string& t : texts)
    EXPECT_NE(std::string::npos, t.find("RemoteTransport is closing")) << t;
  for (const std::string& t : texts)
    EXPECT_EQ("/11276", t.substr(t.size() - 6)) << t;
  EXPECT_EQ(0, r.rt->brtWaitingForCallbacks.load());
  held->Deactivate(); // the record is failed: the connection is not listed again
  EXPECT_EQ(0, r.rt->CallbackConnectionCount());
}

TEST_F(TzvPooledCallbacksRaw, TheWaitEndsAtItsDeadlineAndTheNumberOfWaitersIsCapped) {
  TzvPtfTestClock clock;
  int fd = Raw();
  const TzvTransportID handle = OfferCallback(fd);
  ASSERT_TRUE(IdleCallbacks(handle, 1));
  TzvCbRecord r(handle);
  Server->SetMaxPendingCallbacks(1);
  TzvBaseServerConnection* held = r.rt->brtTakeCallbackConnection(0);
  ASSERT_NE(nullptr, held);
  std::atomic<TzvResult> waiterCode{-1};
  std::string waiterText;
  std::thread waiter([&] {
    try {
      r.rt->brtTakeCallbackConnection(60000)->Deactivate();
      waiterCode = 0;
    } catch (const EzvBaseException& e) {
      waiterText = zvStringToUtf8(e.Message());
      waiterCode = e.ErrorCode();
    }
  });
  ASSERT_TRUE(zvPtfWaitUntil([&] { return r.rt->brtWaitingForCallbacks.load() == 1; }));
  // A second waiter is over the cap: refused at once.
  try {
    r.rt->brtTakeCallbackConnection(60000);
    ADD_FAILURE() << "a second waiter was admitted";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(11276, e.ErrorCode());
  }
  // The clock passes the request's time-out: the waiter gives up with 11276 at its next look.
  clock.Set(clock.Now() + 60001);
  zvplSetEvent(r.rt->brtCallbackEvent);
  waiter.join();
  EXPECT_EQ(11276, waiterCode.load());
  EXPECT_NE(std::string::npos, waiterText.find("60000")) << waiterText;
  held->Deactivate();
  EXPECT_EQ(1, r.rt->CallbackConnectionCount());
}

TEST_F(TzvPooledCallbacksRaw, BroadcastPostsToEverySessionAndOneFailureDoesNotStopTheRest) {
  int broken = Raw(), good = Raw(), silent = Raw();
  const TzvTransportID hBroken = OfferCallback(broken);
  const TzvTransportID hGood = OfferCallback(good);
  const TzvTransportID hSilent = Register(silent, 2);
  ASSERT_TRUE(IdleCallbacks(hBroken, 1));
  ASSERT_TRUE(IdleCallbacks(hGood, 1));
  // The lowest engine ids come first: a client whose callback connection is gone, one without callbacks.
  AddSession(hBroken, 10);
  AddSession(hSilent, 11);
  const TzvSessionID goodSession = AddSession(hGood, 12);
  shutdown(broken, SHUT_RDWR);
  EXPECT_EQ(0, Server->Broadcast(90, 0, "all", 3, 5000));
  TzvBaseHeader h;
  std::vector<uint8_t> rest;
  ASSERT_TRUE(zvSocketPairReadMessage(good, h, rest));
  EXPECT_EQ(zvmtPost, h.bhMsgType);
  EXPECT_EQ(0u, h.bhTransportID);
  EXPECT_EQ(goodSession, h.bhSessionID);
  EXPECT_EQ(90u, h.bhMsgID);
  EXPECT_EQ(std::vector<uint8_t>({'a', 'l', 'l'}), rest);
}

TEST_F(TzvPooledCallbacksRaw, TerminateConnectionSendsTypeTwentyTwoAndIgnoresErrors) {
  int fd = Raw();
  const TzvTransportID handle = OfferCallback(fd);
  ASSERT_TRUE(IdleCallbacks(handle, 1));
  EXPECT_EQ(0, Server->TerminateConnection(handle, 0x4242, 1000));
  TzvBaseHeader h;
  std::vector<uint8_t> rest;
  ASSERT_TRUE(zvSocketPairReadMessage(fd, h, rest));
  EXPECT_EQ(zvmtTerminateConnection, h.bhMsgType);
  EXPECT_EQ(0xFFFFFFFFu, h.bhTransportID);
  EXPECT_EQ(0x4242u, h.bhSessionID);
  EXPECT_TRUE(IdleCallbacks(handle, 1));
  // An unknown registration and a client whose callback connection is gone: nothing raised, nothing reported.
  EXPECT_EQ(0, Server->TerminateConnection(0x7FFFFFF5u, 1, 1000));
  shutdown(fd, SHUT_RDWR);
  EXPECT_EQ(0, Server->TerminateConnection(handle, 0x4243, 1000));
}

TEST_F(TzvPooledCallbacksRaw, AReplyThatNeverComesEndsAtTheRequestsTimeOutAndDropsTheConnection) {
  int fd = Raw();
  const TzvTransportID handle = OfferCallback(fd);
  ASSERT_TRUE(IdleCallbacks(handle, 1));
  TzvCbRecord r(handle); // keeps the record readable: its only connection goes
  TzvCbReplyRecord reply;
  // The client reads the request and never answers.
  Server->Request(handle, 1, 0, 5, 50, nullptr, 0, &zvCbRecordReply, &reply);
  EXPECT_EQ(1, reply.calls.load());
  EXPECT_EQ(11276u, reply.code.load());
  EXPECT_EQ(0, r.rt->CallbackConnectionCount());
  EXPECT_EQ(0, r.rt->ConnectionCount());
  TzvBaseHeader h;
  std::vector<uint8_t> rest;
  ASSERT_TRUE(zvSocketPairReadMessage(fd, h, rest)); // the request itself
  EXPECT_FALSE(zvSocketPairReadMessage(fd, h, rest)) << "the connection was closed";
}

// ---- with the client's callback threads ----

class TzvPooledCallbackThreads : public TzvPooledTransportFixture {
protected:
  void SetUp() override {
    TzvPooledTransportFixture::SetUp();
    ClientHandler.Reset(new TzvSocketPairCommandHandler());
    Client->SetCommandHandler(ClientHandler.Get());
  }
  void TearDown() override {
    Client.Free();
    ClientHandler.Free();
    TzvPooledTransportFixture::TearDown();
  }
  TzvFreeGuard<TzvSocketPairCommandHandler> ClientHandler;
};

TEST_F(TzvPooledCallbackThreads, WithoutCallbackThreadsTheClientOffersNothing) {
  Client->SetActive(true);
  TzvCbRecord r(Client->TransportID());
  ASSERT_EQ(0, r.code);
  EXPECT_FALSE(r.rt->brtSupportsCallbacks.load());
  EXPECT_EQ(0, Client->CallbackThreadCountRunning());
  TzvCbReplyRecord reply;
  Server->Request(Client->TransportID(), 1, 0, 3, 1000, nullptr, 0, &zvCbRecordReply, &reply);
  EXPECT_EQ(11276u, reply.code.load());
}

TEST_F(TzvPooledCallbackThreads, ServerRequestsAreServedOnTheClientAndStoppingEndsTheThreads) {
  Client->SetCallbackThreadCount(2);
  Client->SetActive(true);
  const TzvTransportID handle = Client->TransportID();
  TzvCbRecord r(handle);
  ASSERT_EQ(0, r.code);
  ASSERT_TRUE(zvPtfWaitUntil([&] { return r.rt->CallbackConnectionCount() == 2; }));
  const TzvSessionID own = AddSession(handle, 31);
  std::atomic<TzvSessionID> seen{0};
  ClientHandler->OnProcess = [&](TzvDataMessage* m) {
    seen = m->dmSessionID;
    if (m->dmMsg == 200) TzvBaseTransport::Reply(m->dmMsg, 0, "from client", 11);
  };
  TzvCbReplyRecord reply;
  Server->Request(0, 31, 0, 200, 5000, "q", 1, &zvCbRecordReply, &reply);
  EXPECT_EQ(0u, reply.code.load());
  EXPECT_EQ(std::string("from client"), std::string(reply.data.begin(), reply.data.end()));
  EXPECT_EQ(own, seen.load()) << "the client sees its own session handle";
  // A session the server opened at the client is looked up among the client's records: none here, 9990.
  Server->Request(handle, 0x999, 0, 201, 5000, nullptr, 0, &zvCbRecordReply, &reply);
  EXPECT_EQ(9990u, reply.code.load());
  EXPECT_TRUE(zvPtfWaitUntil([&] { return r.rt->CallbackConnectionCount() == 2; }));
  Client->SetActive(false);
  EXPECT_EQ(0, Client->CallbackThreadCountRunning());
  EXPECT_EQ(0, Client->ClientConnectionCount());
}

TEST_F(TzvPooledCallbacksRaw, ATakenCallbackConnectionIsReadDirectlyWithinItsLimit) {
  // What the server's log-in at a client does: take a callback connection, write, read the answer on it, give it back.
  int fd = Raw();
  const TzvTransportID handle = OfferCallback(fd);
  ASSERT_TRUE(IdleCallbacks(handle, 1));
  TzvCbRecord r(handle);
  TzvBaseServerConnection* c = r.rt->brtTakeCallbackConnection(1000);
  ASSERT_NE(nullptr, c);
  Server->WriteMessage(c, 0xFFFFFFFFu, 0, 0, 1, zvmtEstablishConnection, 0, 0, 0, "x", 1);
  TzvBaseHeader h;
  std::vector<uint8_t> rest;
  ASSERT_TRUE(zvSocketPairReadMessage(fd, h, rest));
  EXPECT_EQ(zvmtEstablishConnection, h.bhMsgType);
  uint8_t body[8];
  zvWriteUInt32LE(body, 0x77);
  zvWriteUInt32LE(body + 4, 30900);
  TzvBaseHeader answer = Header(zvmtEstablishConnectionReply, 0xFFFFFFFFu, 0x77, 2, 1);
  // The answer arrives in two pieces: the read assembles it.
  const std::vector<uint8_t> wire = Encode(answer, body, 8);
  ASSERT_TRUE(zvSocketPairWriteRaw(fd, std::vector<uint8_t>(wire.begin(), wire.begin() + 20)));
  std::thread rest2([&] { zvSocketPairWriteRaw(fd, std::vector<uint8_t>(wire.begin() + 20, wire.end())); });
  uint8_t got[8] = {};
  c->bscReadTimeout.store(5000);
  EXPECT_EQ(8, c->Read(h, got, 8));
  rest2.join();
  EXPECT_EQ(zvmtEstablishConnectionReply, h.bhMsgType);
  EXPECT_EQ(0x77u, zvReadUInt32LE(got));
  EXPECT_EQ(30900u, zvReadUInt32LE(got + 4));
  c->Deactivate();
  EXPECT_EQ(1, r.rt->CallbackConnectionCount());
  // Nothing comes within the limit: 11276, and the caller closes and drops the connection.
  c = r.rt->brtTakeCallbackConnection(1000);
  c->bscReadTimeout.store(30);
  try {
    c->Read(h, got, 8);
    ADD_FAILURE() << "a read without an answer returned";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(11276, e.ErrorCode());
  }
  c->ForceDisconnect();
  c->bcReleaseActive();
  EXPECT_EQ(0, r.rt->CallbackConnectionCount());
}

TEST_F(TzvPooledCallbackThreads, ACallbackThreadWhoseOfferIsRefusedEndsAndTheClientWorksOn) {
  // The server refuses type 30 while it is not started: the thread ends, the client keeps its other connections.
  Client->SetActive(true);
  TzvBaseClientConnection* c1 = Client->btGetConnection();
  TzvBaseClientConnection* c2 = Client->btGetConnection();
  c1->Deactivate();
  c2->Deactivate();
  Server->btServerStarted.store(false);
  Client->btCreateCallbackThread();
  ASSERT_EQ(1, Client->CallbackThreadCountRunning());
  TzvBaseCallbackThread* t = Client->btCallbackThreads[0];
  ASSERT_TRUE(zvPtfWaitUntil([&] { return t->Waiting(); }));
  Server->btServerStarted.store(true);
  EXPECT_EQ(11276, t->StartResult()) << "the answer was type 255, not 31";
  EXPECT_FALSE(t->Offered());
  TzvCbRecord r(Client->TransportID());
  EXPECT_FALSE(r.rt->brtSupportsCallbacks.load());
  std::atomic<int> served{0};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    ++served;
    TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0);
  };
  const TzvSessionID s = AddSession(Client->TransportID(), 5);
  TzvCbReplyRecord reply;
  Client->Request(0, s, 0, 9, 1000, nullptr, 0, &zvCbRecordReply, &reply);
  EXPECT_EQ(0u, reply.code.load());
  EXPECT_EQ(1, served.load());
}

TEST_F(TzvPooledCallbacksRaw, ACallbackConnectionIsNoLongerReadByCompletions) {
  int fd = Raw();
  const TzvTransportID handle = OfferCallback(fd);
  ASSERT_TRUE(IdleCallbacks(handle, 1));
  // A keep-alive on the callback connection is not dispatched: the next thread that takes the connection reads it
  // as the answer to its request (which is therefore refused).
  ASSERT_TRUE(zvSocketPairWriteRaw(fd, Encode(Header(zvmtKeepAlive, handle, 0, 2, 0))));
  TzvCbReplyRecord reply;
  std::thread requester([&] { Server->Request(handle, 1, 0, 6, 5000, nullptr, 0, &zvCbRecordReply, &reply); });
  TzvBaseHeader h;
  std::vector<uint8_t> rest;
  ASSERT_TRUE(zvSocketPairReadMessage(fd, h, rest));
  EXPECT_EQ(zvmtRequest, h.bhMsgType);
  requester.join();
  EXPECT_EQ(11276u, reply.code.load());
  EXPECT_EQ(0, Server->KeepAlivesReceived.load());
}
