// The server's side of sessions at a client: its log-in over a callback connection, requests in that session, the
// session's end, and the callbacks of a client's own session routed over the callback connections.
#include <atomic>
#include <mutex>
#include <string>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvptPooledTransportFixture.h"
#include "zvptSessionCallback.h"

namespace {

// Collects one reply. The two counters are atomic but data is not, so data may be read only after
// calls has been seen to rise.
struct TzvSlcReply {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> code{0};
  std::string data;
};

void zvSlcRecordReply(TzvMsgID, uint32_t aErrorCode, const void* aData, int32_t aLen, void* aCookie) {
  auto* r = static_cast<TzvSlcReply*>(aCookie);
  // A zero or negative length is turned into size 0, so a reply without a body leaves an empty
  // string instead of a huge size from the cast.
  r->data.assign(static_cast<const char*>(aData), aLen > 0 ? static_cast<size_t>(aLen) : 0);
  r->code = aErrorCode;
  // Counted last, so whoever sees calls at 1 also finds the data and code of that reply.
  ++r->calls;
}

} // namespace

// Gives the client a command handler and a log-in hook of its own, so that it can play the serving
// side while Server acts as the one logging in.
class TzvServerLoginAtClient : public TzvPooledTransportFixture {
protected:
  void SetUp() override {
    TzvPooledTransportFixture::SetUp();
    ClientHandler.Reset(new TzvSocketPairCommandHandler());
    Client->SetCommandHandler(ClientHandler.Get());
    // The client authenticates the server's log-in: engine session 900, client-side server version 31500.
    Client->OnAddSession = [this](TzvObject*, const TzvString& aName, const TzvString&, uint32_t, int32_t,
                                  TzvSessionID& aSessionID, int32_t& aServerVersion) {
      // ClientLogins has no lock of its own; it shares the handler's, because the hook may run on
      // another thread than the test body.
      std::lock_guard<std::mutex> guard(ClientHandler->Lock);
      ClientLogins.push_back(aName);
      aSessionID = 900;
      aServerVersion = 31500;
      return TzvResult(0);
    };
  }
  void TearDown() override {
    // The client was given the bare handler pointer, so it must be gone before the handler is
    // freed.
    Client.Free();
    ClientHandler.Free();
    TzvPooledTransportFixture::TearDown();
  }
  // Waits until the registration has exactly aCount idle callback connections. False means either
  // an unknown handle or a count not reached in time. A successful lookup returns the record
  // locked, so it is unlocked once the wait is over.
  bool IdleCallbacks(TzvTransportID aHandle, int32_t aCount) {
    TzvBaseRemoteTransport* rt = nullptr;
    if (TzvBaseRemoteTransport::LookupByID(aHandle, rt) != 0) return false;
    const bool ok = zvPtfWaitUntil([&] { return rt->CallbackConnectionCount() == aCount; });
    rt->Unlock();
    return ok;
  }
  // Returns a copy made under the lock, so callers can poll it while the handler is still adding
  // to the list.
  std::vector<TzvSessionID> ClientRemoved() {
    std::lock_guard<std::mutex> guard(ClientHandler->Lock);
    return ClientHandler->Removed;
  }

  TzvFreeGuard<TzvSocketPairCommandHandler> ClientHandler;
  std::vector<TzvString> ClientLogins;
};

TEST_F(TzvServerLoginAtClient, WithoutCallbackConnectionsTheLogInIsNotSupported) {
  Client->SetActive(true);
  int32_t serverVersion = -1;
  // Both outputs start at values the call must replace: -1 has to become the passed 30900 and 77
  // has to become 0, even though the log-in fails.
  TzvSessionID session = 77;
  EXPECT_EQ(zvrcCapabilityNotSupported,
            Server->EstablishConnection(Client->TransportID(), u"srv", u"pw", 1000, 30900, serverVersion, session));
  TzvResult code = 0;
  TzvString text;
  GetLastConvertedException(code, text);
  EXPECT_EQ(zvrcCapabilityNotSupported, code);
  const TzvString expected = u"Callbacks are not supported by this connection";
  EXPECT_EQ(expected, text.substr(0, expected.size())) << "the peer's text (typed data may follow in markers)";
  EXPECT_EQ(30900, serverVersion) << "outputs are preset before anything";
  EXPECT_EQ(0u, session);
  // An unknown registration answers the lookup's code.
  EXPECT_EQ(zvrcInvalidHandle, Server->EstablishConnection(0x7777, u"srv", u"pw", 1000, 30900, serverVersion,
                                                           session));
}

TEST_F(TzvServerLoginAtClient, TheServerOpensASessionAtTheClientUsesItAndEndsIt) {
  Client->SetCallbackThreadCount(1);
  Client->SetActive(true);
  const TzvTransportID handle = Client->TransportID();
  // The log-in needs an idle callback connection, and without one it may be refused as in the test
  // above, so the test waits for it first.
  ASSERT_TRUE(IdleCallbacks(handle, 1));

  int32_t serverVersion = -1;
  TzvSessionID session = 0;
  ASSERT_EQ(0, Server->EstablishConnection(handle, u"server", u"secret", 1000, 30900, serverVersion, session));
  EXPECT_EQ(31500, serverVersion);
  EXPECT_NE(0u, session);
  {
    std::lock_guard<std::mutex> guard(ClientHandler->Lock);
    ASSERT_EQ(1u, ClientLogins.size());
    EXPECT_EQ(TzvString(u"server"), ClientLogins[0]);
  }
  EXPECT_TRUE(IdleCallbacks(handle, 1)) << "the connection goes back to the idle ones";

  // A request in that session names the transport 0xFFFFFFFF and reaches the client's handler with its engine
  // session.
  std::atomic<TzvSessionID> seen{0};
  // Records which session the client's handler is given: it must be 900, the engine's number, and
  // not the handle that the server uses in its request.
  ClientHandler->OnProcess = [&](TzvDataMessage* m) {
    seen = m->dmSessionID;
    TzvBaseTransport::Reply(m->dmMsg, 0, "at client", 9);
  };
  TzvSlcReply reply;
  // The reply is checked right after this call without a wait, so the test relies on Request
  // having called back before it returns.
  Server->Request(handle, session, 0, 300, 5000, nullptr, 0, &zvSlcRecordReply, &reply);
  EXPECT_EQ(1, reply.calls.load());
  EXPECT_EQ(0u, reply.code.load());
  EXPECT_EQ("at client", reply.data);
  EXPECT_EQ(900u, seen.load());

  // The end of the session travels over the callback connection and frees the client's record.
  EXPECT_EQ(0, Server->TerminateConnection(handle, session, 1000));
  // The handler's record of the removal may come after TerminateConnection has returned, hence the
  // polling.
  ASSERT_TRUE(zvPtfWaitUntil([&] { return ClientRemoved().size() == 1; }));
  EXPECT_EQ(900u, ClientRemoved()[0]);
  TzvSlcReply after;
  Server->Request(handle, session, 0, 301, 5000, nullptr, 0, &zvSlcRecordReply, &after);
  EXPECT_EQ(zvrcInvalidHandle, after.code.load()) << "the client no longer knows the session";
}

// Two numbers name this session: 4242 is the server engine's, own is the client's handle. The
// callback must reach the client under own.
TEST_F(TzvServerLoginAtClient, ARecordsSessionCallbackReachesItsClientOverTheCallbackConnections) {
  Client->SetCallbackThreadCount(1);
  Server->OnAddSession = [](TzvObject*, const TzvString&, const TzvString&, uint32_t, int32_t,
                            TzvSessionID& aSessionID, int32_t& aServerVersion) {
    aSessionID = 4242;
    aServerVersion = 31000;
    return TzvResult(0);
  };
  Client->SetActive(true);
  ASSERT_TRUE(IdleCallbacks(Client->TransportID(), 1));
  int32_t serverVersion = 0;
  TzvSessionID own = 0;
  ASSERT_EQ(0, Client->EstablishConnection(0, u"u", u"p", 1000, 30900, serverVersion, own));

  // The server takes its record's callback while serving a request in that session, then calls back through it.
  TzvRef<IzvSessionCallback> callback;
  // The callback is taken inside the handler because btSessionCallback answers for the request
  // being served on the current thread. The reference is kept beyond the request and used from the
  // test body.
  Handler->OnProcess = [&](TzvDataMessage* m) {
    callback = Server->btSessionCallback();
    TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0);
  };
  // The slot is set up for message 5, the id of the request below, and starts with an error code,
  // so a reply that never arrives cannot pass for success.
  TzvDirectReplyCookie slot;
  slot.drcMsgID = 5;
  slot.drcErrorCode = zvrcNotApplicable;
  Client->Request(0, own, 0, 5, 1000, nullptr, 0, &TzvBaseTransport::TransportRequestDirectCallback, &slot);
  ASSERT_EQ(0u, slot.drcErrorCode);
  ASSERT_TRUE(callback);

  std::atomic<TzvSessionID> seen{0};
  ClientHandler->OnProcess = [&](TzvDataMessage* m) {
    seen = m->dmSessionID;
    TzvBaseTransport::Reply(m->dmMsg, 0, "own", 3);
  };
  TzvSlcReply reply;
  callback->Request(0, 400, 5000, nullptr, 0, &zvSlcRecordReply, &reply);
  EXPECT_EQ(1, reply.calls.load());
  EXPECT_EQ(0u, reply.code.load());
  EXPECT_EQ("own", reply.data);
  EXPECT_EQ(own, seen.load()) << "the client sees its own session handle";
  callback = nullptr;
  EXPECT_EQ(0, Client->TerminateConnection(0, own, 1000));
}
