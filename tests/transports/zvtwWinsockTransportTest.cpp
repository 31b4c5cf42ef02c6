// The TCP/IPv4 transport over loopback: a listening TzvIPv4Transport on 127.0.0.1 with a port the system chose, real
// client transports and raw sockets that send any header.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <zlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <numeric>
#include <deque>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "zvTestFreeGuard.h"
#include "zvTestMemoryProbe.h"
#include "zvllBaseCompressor.h"
#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllLoopbackTransport.h"
#include "zvllTickCount.h"
#include "zvptPooledTransportThreads.h"
#include "zvptProtocolErrorLog.h"
#include "zvptSocketPairTransport.h"
#include "zvtwConnectionFilter.h"
#include "zvtwWinsockTransport.h"
#include "zvtwWireClient.h"

namespace {

constexpr int zvtwtDeadlineMs = 10000;

// A TCP transport whose waits are recorded (and still slept).
class TzvtwtTransport : public TzvIPv4Transport {
public:
  using TzvIPv4Transport::TzvIPv4Transport;
  bool Sleep(uint32_t aTimeOut) override {
    {
      std::lock_guard<std::mutex> guard(WaitLock);
      Waits.push_back(aTimeOut);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(aTimeOut));
    return true;
  }
  std::vector<TzvString> ListenThreadNames() {
    std::vector<TzvString> names;
    TzvPadlockGuard guard(wstThreadsLock);
    for (auto* t : wstListenThreads)
      names.push_back(t->zvtName);
    return names;
  }
  size_t WaitsOf(uint32_t aValue) {
    std::lock_guard<std::mutex> guard(WaitLock);
    return size_t(std::count(Waits.begin(), Waits.end(), aValue));
  }
  std::mutex WaitLock;
  std::vector<uint32_t> Waits;
};

class TzvtwtFilter : public TzvBaseConnectionFilter {
public:
  using TzvBaseConnectionFilter::TzvBaseConnectionFilter;
  bool bcfAccept(TzvWinsockTransport*, const sockaddr_in& aLocal, const sockaddr_in& aRemote) override {
    ++Asked;
    LocalSeen = aLocal.sin_addr.s_addr;
    RemoteSeen = aRemote.sin_addr.s_addr;
    // Held: the listening thread stays here (as in a slow set-up) until released, at most the test deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(zvtwtDeadlineMs);
    while (Hold.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Accept.load();
  }
  std::atomic<bool> Accept{false}, Hold{false};
  std::atomic<int> Asked{0};
  std::atomic<in_addr_t> LocalSeen{0}, RemoteSeen{0};
};

bool zvtwtWaitFor(const std::function<bool()>& aCondition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(zvtwtDeadlineMs);
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A loopback connection; with aReceiveBuffer its receive buffer is fixed (no growth by the system), so that unread
// replies fill it at once.
int zvtwtConnect(uint16_t aPort, int aReceiveBuffer = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (aReceiveBuffer != 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &aReceiveBuffer, sizeof aReceiveBuffer);
  timeval tv{zvtwtDeadlineMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(aPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::vector<uint8_t> zvtwtMessage(uint8_t aType, uint32_t aLength, TzvTransportID aTransportID = 0,
                                  uint8_t aVersion = 2, TzvMsgID aMsgID = 0) {
  TzvBaseHeader h;
  h.bhMsgType = aType;
  h.bhVersion = aVersion;
  h.bhTransportID = aTransportID;
  h.bhMsgID = aMsgID;
  h.bhLength = aLength;
  std::vector<uint8_t> wire(aLength < 32 ? 32 : aLength, 0x5A);
  zvEncodeBaseHeader(h, wire.data());
  return wire;
}

// True when the peer closed: end of stream or a reset, within the deadline.
bool zvtwtPeerClosed(int aSocket) {
  uint8_t b[256];
  for (;;) {
    const ssize_t n = recv(aSocket, b, sizeof b, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET || errno == EPIPE;
  }
}

bool zvtwtReadAnswer(int aSocket, TzvBaseHeader& aHeader, std::vector<uint8_t>& aRest) {
  return zvSocketPairReadMessage(aSocket, aHeader, aRest);
}

struct TzvtwtReply {
  std::atomic<int> Calls{0};
  std::atomic<uint32_t> Code{0};
  std::atomic<int32_t> Length{-1};
  static void Callback(TzvMsgID, uint32_t aErrorCode, const void*, int32_t aLen, void* aCookie) {
    auto* r = static_cast<TzvtwtReply*>(aCookie);
    r->Code = aErrorCode;
    r->Length = aLen;
    ++r->Calls;
  }
};

} // namespace

class TzvWinsockTransportTest : public ::testing::Test {
protected:
  void SetUp() override {
    zvllRegisterCompressors();
    Handler.Reset(new TzvSocketPairCommandHandler());
    Handler->OnProcess = [this](TzvDataMessage*) { ++Processed; };
    Server.Reset(new TzvtwtTransport());
    Server->SetMode(TzvTransportMode::zvtmListen);
    Server->SetServerName(u"tcp");
    Server->SetPort(0);
    TzvStringList addresses;
    addresses.Add(u"127.0.0.1");
    Server->SetListenAddresses(addresses);
    Server->SetCommandHandler(Handler.Get());
  }

  void Start() {
    Server->SetActive(true);
    ASSERT_EQ(TzvState::zvsStarted, Server->State());
    ASSERT_EQ(1u, Server->ListeningPorts().size());
    Port = Server->ListeningPorts()[0];
    ASSERT_NE(0, Port);
  }

  void TearDown() override {
    for (int fd : Raw)
      close(fd);
    Client.Free();
    Server.Free();
    Filter.Free();
    Handler.Free();
    zvllUnregisterCompressors();
  }

  int RawConnect() {
    const int fd = zvtwtConnect(Port);
    EXPECT_GE(fd, 0) << "connect: " << std::strerror(errno);
    if (fd >= 0) Raw.push_back(fd);
    return fd;
  }

  // A connection the server refuses at accept (a filter's refusal, the connection cap) is closed there with a reset.
  // The kernel completes the handshake before the accept, yet a connecting thread that runs late (a loaded machine)
  // finds the reset already there and connect itself fails with ECONNRESET: that is the same refusal. Any other
  // failure, or a connection the server keeps, is not.
  bool RefusedAtAccept() {
    const int fd = zvtwtConnect(Port);
    if (fd < 0) {
      const int error = errno;
      EXPECT_EQ(ECONNRESET, error) << "connect: " << std::strerror(error);
      return error == ECONNRESET;
    }
    Raw.push_back(fd);
    return zvtwtPeerClosed(fd);
  }

  TzvTransportID Register(int aSocket, uint8_t aVersion = 2) {
    uint8_t body[4] = {};
    std::vector<uint8_t> wire = zvtwtMessage(zvmtRegisterTransport, 36, 0, aVersion);
    std::memcpy(wire.data() + 32, body, 4);
    EXPECT_TRUE(zvSocketPairWriteRaw(aSocket, wire));
    TzvBaseHeader h;
    std::vector<uint8_t> rest;
    EXPECT_TRUE(zvtwtReadAnswer(aSocket, h, rest));
    EXPECT_EQ(zvmtRegisterTransportReply, h.bhMsgType);
    return h.bhTransportID;
  }

  // The single server connection, with a reference held (released by the caller).
  TzvWinsockServerConnection* OnlyConnection() {
    TzvPadlockGuard guard(Server->btServerConnectionsLock);
    if (Server->btServerConnections.size() != 1) return nullptr;
    auto* c = dynamic_cast<TzvWinsockServerConnection*>(*Server->btServerConnections.begin());
    return c != nullptr && c->bcTryAddActive() ? c : nullptr;
  }

  void MakeClient() { Client.Reset(NewClient()); }
  // Binds aListener (a raw peer of the test) to a free loopback port, listens, and makes that port the client's.
  void ListenOnLoopback(int aListener) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(aListener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(aListener, 4));
    socklen_t len = sizeof a;
    ASSERT_EQ(0, getsockname(aListener, reinterpret_cast<sockaddr*>(&a), &len));
    Port = ntohs(a.sin_port);
  }
  // A session record in the registration aID, as a log-in would make it.
  TzvSessionID AddSession(TzvTransportID aID, TzvSessionID aEngineSession = 55) {
    TzvBaseRemoteTransport* rt = nullptr;
    EXPECT_EQ(0, TzvBaseRemoteTransport::LookupByID(aID, rt));
    if (rt == nullptr) return 0;
    const TzvSessionID s = Server->btAddRemoteSession(rt, aEngineSession, 7500, 7500);
    rt->Unlock();
    return s;
  }
  // A request of session aSession in registration aID, its body aBodyLen bytes counted on from the message id.
  static std::vector<uint8_t> RequestWire(TzvTransportID aID, TzvSessionID aSession, TzvMsgID aMsgID,
                                          uint32_t aBodyLen) {
    std::vector<uint8_t> wire = zvtwtMessage(zvmtRequest, 32 + aBodyLen, aID, 2, aMsgID);
    TzvBaseHeader h = zvDecodeBaseHeader(wire.data(), 32);
    h.bhSessionID = aSession;
    zvEncodeBaseHeader(h, wire.data());
    for (uint32_t k = 0; k < aBodyLen; ++k)
      wire[32 + k] = uint8_t(aMsgID + k);
    return wire;
  }
  // A client transport for the server's port (not yet active).
  TzvIPv4Transport* NewClient() {
    auto* c = new TzvIPv4Transport();
    c->SetServerName(u"tcp@127.0.0.1");
    c->SetPort(Port);
    c->ClientReceiveDeadline = zvtwtDeadlineMs;
    return c;
  }

  TzvFreeGuard<TzvSocketPairCommandHandler> Handler;
  TzvFreeGuard<TzvtwtTransport> Server;
  TzvFreeGuard<TzvIPv4Transport> Client;
  TzvFreeGuard<TzvtwtFilter> Filter;
  std::vector<int> Raw;
  std::atomic<int> Processed{0};
  uint16_t Port = 0;
};

// A real client registers over loopback TCP ("name@address") and a request the handler leaves unanswered comes back
// 15522, small and large (a large request of a registered client is read into the large buffer; a large reply grows
// the client's input buffer, which shrinks back after).
TEST_F(TzvWinsockTransportTest, ClientAndServerTransportsServeRequestsOverLoopback) {
  Start();
  MakeClient();
  Client->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, Client->State());
  EXPECT_NE(0u, Client->TransportID());
  EXPECT_EQ(1, Server->RemoteTransportCount());
  // The session record the log-in would make.
  TzvBaseRemoteTransport* rt = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(Client->TransportID(), rt));
  const TzvSessionID session = Server->btAddRemoteSession(rt, 55, 7500, 7500);
  rt->Unlock();

  TzvtwtReply reply;
  EXPECT_EQ(0, Client->Request(0, session, 0, 4242, 5000, "abc", 3, &TzvtwtReply::Callback, &reply));
  EXPECT_EQ(1, reply.Calls.load());
  EXPECT_EQ(uint32_t(zvrcMessageUnrecognized), reply.Code.load());

  std::vector<uint8_t> big(200000, 0x33);
  EXPECT_EQ(0, Client->Request(0, session, 0, 4243, 5000, big.data(), int32_t(big.size()), &TzvtwtReply::Callback, &reply));
  EXPECT_EQ(2, reply.Calls.load());
  EXPECT_EQ(uint32_t(zvrcMessageUnrecognized), reply.Code.load());
  EXPECT_EQ(2, Processed.load());

  // A reply of 100000 bytes.
  Handler->OnProcess = [](TzvDataMessage* m) {
    std::vector<uint8_t> data(100000, 0x44);
    TzvBaseTransport::Reply(m->dmMsg, 0, data.data(), int32_t(data.size()));
  };
  auto* c = dynamic_cast<TzvWinsockClientConnection*>(Client->btGetConnection());
  ASSERT_NE(nullptr, c);
  size_t grownTo = 0;
  c->OnBodyRead = [&](size_t aSize) { grownTo = aSize; };
  c->Deactivate(); // the next request takes it again (last in, first out)
  EXPECT_EQ(0, Client->Request(0, session, 0, 4244, 5000, "x", 1, &TzvtwtReply::Callback, &reply));
  EXPECT_EQ(0u, reply.Code.load());
  EXPECT_EQ(100000, reply.Length.load());
  EXPECT_EQ(size_t(100000 + 32 + 65536), grownTo);
  EXPECT_EQ(size_t(65536), c->InBufferSize());
  c->OnBodyRead = nullptr;
}

// The reader on hostile and short input: a 32-byte message is dispatched at once; lengths below 32, large messages
// before a registration and lengths above MaxMessageSize close the connection before any body is read; a header cut
// after 20 bytes closes it without a dispatch.
TEST_F(TzvWinsockTransportTest, ReaderClosesOnHostileLengthsAndDispatchesWholeMessages) {
  Server->SetMaxMessageSize(300000);
  Start();
  {
    // Type 10 with no body: a 32-byte message, answered.
    const int fd = RawConnect();
    ASSERT_TRUE(zvSocketPairWriteRaw(fd, zvtwtMessage(zvmtRegisterTransport, 32)));
    TzvBaseHeader h;
    std::vector<uint8_t> rest;
    ASSERT_TRUE(zvtwtReadAnswer(fd, h, rest));
    EXPECT_EQ(zvmtRegisterTransportReply, h.bhMsgType);
  }
  {
    // The same sent in single bytes: the header is assembled from its pieces.
    const int fd = RawConnect();
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::vector<uint8_t> wire = zvtwtMessage(zvmtRegisterTransport, 36);
    for (uint8_t b : wire)
      ASSERT_EQ(1, send(fd, &b, 1, MSG_NOSIGNAL));
    TzvBaseHeader h;
    std::vector<uint8_t> rest;
    ASSERT_TRUE(zvtwtReadAnswer(fd, h, rest));
    EXPECT_EQ(zvmtRegisterTransportReply, h.bhMsgType);
  }
  struct {
    const char* what;
    bool registered;
    uint32_t length;
    size_t sent; // bytes of the message sent (the header at least)
  } cases[] = {
      {"length below 32", false, 20, 32},
      {"large before a registration", false, 65537, 32},
      {"large above MaxMessageSize, registered", true, 300001, 32},
      {"header cut after 20 bytes", false, 32, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = RawConnect();
    if (c.registered) {
      ASSERT_NE(0u, Register(fd));
    }
    const int before = Processed.load();
    std::vector<uint8_t> wire = zvtwtMessage(zvmtRequest, c.length);
    wire.resize(c.sent);
    ASSERT_TRUE(zvSocketPairWriteRaw(fd, wire));
    if (c.sent < 32) shutdown(fd, SHUT_WR);
    EXPECT_TRUE(zvtwtPeerClosed(fd));
    EXPECT_EQ(before, Processed.load());
  }
  EXPECT_TRUE(zvtwtWaitFor([&] { return Server->ServerConnectionCount() == 2; })) << "only the first two stay";

  // After type 10 the same large message is read (into the large buffer) and served.
  const int fd = RawConnect();
  const TzvTransportID id = Register(fd);
  TzvBaseRemoteTransport* rt = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(id, rt));
  const TzvSessionID session = Server->btAddRemoteSession(rt, 55, 7500, 7500);
  rt->Unlock();
  std::vector<uint8_t> wire = zvtwtMessage(zvmtRequest, 65537 + 100000, id, 2, 77);
  TzvBaseHeader sh = zvDecodeBaseHeader(wire.data(), 32);
  sh.bhSessionID = session;
  zvEncodeBaseHeader(sh, wire.data());
  ASSERT_TRUE(zvSocketPairWriteRaw(fd, wire));
  TzvBaseHeader h;
  std::vector<uint8_t> rest;
  ASSERT_TRUE(zvtwtReadAnswer(fd, h, rest));
  EXPECT_EQ(zvmtReply, h.bhMsgType);
  EXPECT_EQ(77u, h.bhMsgID);
  EXPECT_EQ(uint32_t(zvrcMessageUnrecognized), h.bhErrorCode);
}

// A connection closed while its header read is pending lets go only after the cancelled read's completion and two
// passes of the close marker, with no worker waiting between them; writes are refused outside a message and dropped
// after the forced disconnection.
TEST_F(TzvWinsockTransportTest, CloseProtocolAndWriteRules) {
  Start();
  const int fd = RawConnect();
  TzvWinsockServerConnection* c = nullptr;
  ASSERT_TRUE(zvtwtWaitFor([&] {
    c = OnlyConnection();
    if (c == nullptr) return false;
    if (c->State() == TzvWinsockServerState::wssReading) return true;
    c->bcReleaseActive();
    return false;
  }));
  EXPECT_THROW(c->DoWrite(0, 0, 0, 1, zvmtReply, 0, 0, 0, "x", 1), EzvPooledTransportException);
  const size_t waitsBefore = Server->WaitsOf(100);
  c->ForceDisconnect();
  EXPECT_EQ(TzvWinsockServerState::wssInactive, c->State());
  EXPECT_NO_THROW(c->DoWrite(0, 0, 0, 1, zvmtReply, 0, 0, 0, "x", 1));
  EXPECT_EQ(1, Server->ServerConnectionCount()) << "our reference keeps it";
  c->bcReleaseActive();
  EXPECT_TRUE(zvtwtWaitFor([&] { return Server->ServerConnectionCount() == 0; }));
  EXPECT_EQ(waitsBefore, Server->WaitsOf(100)) << "no worker waits in the close";
  EXPECT_TRUE(zvtwtPeerClosed(fd));
}

// The server writes header, error-text block and body in one gather send: a peer of version 1 gets the text in
// 8-bit characters, one of version 2 in UTF-16.
TEST_F(TzvWinsockTransportTest, ErrorTextBlockFollowsThePeerVersion) {
  Start();
  Handler->OnProcess = [](TzvDataMessage*) { throw EzvBaseException(zvrcInvalidParameter, u"bad thing"); };
  for (uint8_t version : {uint8_t(1), uint8_t(2)}) {
    SCOPED_TRACE(int(version));
    const int fd = RawConnect();
    const TzvTransportID id = Register(fd, version);
    TzvBaseRemoteTransport* rt = nullptr;
    ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(id, rt));
    const TzvSessionID session = Server->btAddRemoteSession(rt, 55, 7500, 7500);
    rt->Unlock();
    std::vector<uint8_t> wire = zvtwtMessage(zvmtRequest, 40, id, version, 9);
    TzvBaseHeader sh = zvDecodeBaseHeader(wire.data(), 32);
    sh.bhSessionID = session;
    zvEncodeBaseHeader(sh, wire.data());
    ASSERT_TRUE(zvSocketPairWriteRaw(fd, wire));
    TzvBaseHeader h;
    std::vector<uint8_t> rest;
    ASSERT_TRUE(zvtwtReadAnswer(fd, h, rest));
    EXPECT_EQ(uint32_t(zvrcInvalidParameter), h.bhErrorCode);
    ASSERT_GE(rest.size(), 4u);
    const uint32_t chars = zvReadUInt32LE(rest.data());
    ASSERT_GT(chars, 0u);
    EXPECT_EQ(size_t(4 + chars * (version == 1 ? 1 : 2)), rest.size());
    EXPECT_EQ(version == 2, (h.bhFlags & zvMhf(TzvMessageHeaderFlag::mhfErrorMessageIsUnicode)) != 0);
  }
}

// A client aimed at a closed port fails to start (within its Timeout).
TEST_F(TzvWinsockTransportTest, ClientToAClosedPortFails) {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a));
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  close(probe);
  Port = ntohs(a.sin_port);
  MakeClient();
  Client->SetTimeout(2000);
  EXPECT_ANY_THROW(Client->SetActive(true));
  EXPECT_NE(TzvState::zvsStarted, Client->State());
}

// A server name that resolves to no address (0.0.0.0) does not reach the local server.
TEST_F(TzvWinsockTransportTest, ClientToTheAnyAddressFails) {
  Start();
  MakeClient();
  Client->SetServerName(u"tcp@0.0.0.0");
  EXPECT_ANY_THROW(Client->SetActive(true));
  EXPECT_NE(TzvState::zvsStarted, Client->State());
  EXPECT_EQ(0, Server->ServerConnectionCount());
}

// The connection filter: a refusal closes the socket at once and nothing is sent; a filter set but inactive accepts
// everything; removing the filter deactivates the transport and clears the property.
TEST_F(TzvWinsockTransportTest, ConnectionFilter) {
  Filter.Reset(new TzvtwtFilter());
  Server->SetConnectionFilter(Filter.Get());
  Filter->SetActive(true);
  Start();
  EXPECT_TRUE(RefusedAtAccept());
  EXPECT_EQ(1, Filter->Asked.load());
  EXPECT_EQ(htonl(INADDR_LOOPBACK), Filter->RemoteSeen.load());
  EXPECT_EQ(0, Server->ServerConnectionCount());
  EXPECT_THROW(Server->SetConnectionFilter(nullptr), EzvBaseException) << "only while inactive";

  Filter->SetActive(false);
  EXPECT_NE(0u, Register(RawConnect()));
  EXPECT_EQ(1, Filter->Asked.load()) << "an inactive filter is not asked";

  Filter.Free();
  EXPECT_EQ(nullptr, Server->ConnectionFilter());
  EXPECT_FALSE(Server->Active());
}

// Listening on the effective list (one thread named after its address); the bound addresses are the ones listened
// on; the statistics name sockets.
TEST_F(TzvWinsockTransportTest, BoundAddressesAndStatistics) {
  Server->SetName(u"Listener");
  Start();
  TzvStringList bound;
  Server->GetBoundAddresses(bound);
  ASSERT_EQ(1, bound.Count());
  EXPECT_EQ(u"127.0.0.1", bound.Get(0));
  const std::vector<TzvString> names = Server->ListenThreadNames();
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ(u"[Listener: " + Server->ClassName() + u"] TzvWinsockServerListenThread (127.0.0.1)", names[0]);
  const int fd = RawConnect();
  Register(fd);
  TzvStringList captions, values;
  Server->GetStatsCaptions(captions);
  Server->GetStatsValues(values);
  ASSERT_EQ(captions.Count(), values.Count());
  auto value = [&](const char16_t* aCaption) {
    for (int32_t i = 0; i < captions.Count(); ++i)
      if (captions.Get(i) == aCaption) return values.Get(i);
    return TzvString(u"<none>");
  };
  EXPECT_EQ(u"127.0.0.1", value(u"Local Address"));
  EXPECT_EQ(u"1", value(u"Total Sockets"));
  EXPECT_EQ(u"1", value(u"Connected Transports"));
  EXPECT_EQ(u"0", value(u"Open Sessions"));
}

// With OverlappedClient and a network-idle handler on the thread, a client waiting for its reply calls the handler
// between slices of its interval; the server answers only once the handler has run.
TEST_F(TzvWinsockTransportTest, NetworkIdleHandlerRunsWhileTheClientWaits) {
  Start();
  MakeClient();
  Client->SetOverlappedClient(true);
  Client->SetActive(true);
  TzvBaseRemoteTransport* rt = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(Client->TransportID(), rt));
  const TzvSessionID session = Server->btAddRemoteSession(rt, 55, 7500, 7500);
  rt->Unlock();
  std::atomic<int> idleCalls{0};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    zvtwtWaitFor([&] { return idleCalls.load() > 0; });
    TzvBaseTransport::Reply(m->dmMsg, 0, "ok", 2);
  };
  TzvBasePooledTransport::SetNetIdle([&](TzvObject* aSender, TzvplEventHandle) {
    EXPECT_NE(nullptr, dynamic_cast<TzvWinsockClientConnection*>(aSender));
    ++idleCalls;
  }, 10, 0);
  TzvtwtReply reply;
  EXPECT_EQ(0, Client->Request(0, session, 0, 4245, 5000, "x", 1, &TzvtwtReply::Callback, &reply));
  TzvBasePooledTransport::SetNetIdle(nullptr, 0, 0);
  EXPECT_EQ(0u, reply.Code.load());
  EXPECT_EQ(2, reply.Length.load());
  EXPECT_GT(idleCalls.load(), 0);
}

// The client's wait for a reply follows ClientReceiveDeadline as it is when the wait starts, on one connection: a
// reply within the deadline arrives, a wait without a deadline is not cut by the time-out an earlier one left on the
// socket, and a reply later than the deadline fails the request at about the deadline (neither at once nor at the
// reply); the next request goes out on a new connection and is answered.
TEST_F(TzvWinsockTransportTest, TheClientsReplyWaitFollowsItsDeadlineAsItChanges) {
  Start();
  std::atomic<int> delayMs{0};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
    TzvBaseTransport::Reply(m->dmMsg, 0, "ok", 2);
  };
  MakeClient();
  Client->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, Client->State());
  const TzvSessionID session = AddSession(Client->TransportID());
  struct TCase {
    uint32_t DeadlineMs;
    int ReplyAfterMs;
    bool Answered;
  };
  const TCase cases[] = {
      {400, 0, true},      // leaves a 400 ms time-out on the socket
      {0, 900, true},      // no deadline: waits past the earlier one
      {400, 150, true},    // a late reply within the deadline
      {300, 3000, false},  // past the deadline
      {10000, 0, true},    // a new connection after the failed one
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("deadline " + std::to_string(c.DeadlineMs) + " ms, reply after " + std::to_string(c.ReplyAfterMs));
    Client->ClientReceiveDeadline = c.DeadlineMs;
    delayMs = c.ReplyAfterMs;
    TzvtwtReply reply;
    const auto start = std::chrono::steady_clock::now();
    const int32_t rc = Client->Request(0, session, 0, 4246, 10000, "x", 1, &TzvtwtReply::Callback, &reply);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (c.Answered) {
      EXPECT_EQ(0, rc);
      EXPECT_EQ(1, reply.Calls.load());
      EXPECT_EQ(0u, reply.Code.load());
      EXPECT_EQ(2, reply.Length.load());
    } else {
      EXPECT_TRUE(rc != 0 || reply.Code.load() != 0) << "a reply past the deadline counted as answered";
      EXPECT_GE(waited, int64_t(c.DeadlineMs) * 9 / 10) << "the wait ended before its deadline";
      EXPECT_LT(waited, int64_t(c.ReplyAfterMs) - 500) << "the wait outlived its deadline";
    }
  }
  delayMs = 0;
}

// Two client programs, each with several threads (so several pooled connections), send requests at once; every
// reply comes back to its own caller with its own data.
TEST_F(TzvWinsockTransportTest, ConcurrentClientsGetTheirOwnReplies) {
  Start();
  Handler->OnProcess = [](TzvDataMessage* m) {
    // Echo the request body.
    TzvBaseTransport::Reply(m->dmMsg, 0, m->dmData, int32_t(m->dmDataLen));
  };
  TzvFreeGuard<TzvIPv4Transport> clients[2] = {TzvFreeGuard<TzvIPv4Transport>(new TzvIPv4Transport()),
                                               TzvFreeGuard<TzvIPv4Transport>(new TzvIPv4Transport())};
  TzvSessionID sessions[2];
  for (int i = 0; i < 2; ++i) {
    clients[i]->SetServerName(u"tcp@127.0.0.1");
    clients[i]->SetPort(Port);
    clients[i]->ClientReceiveDeadline = zvtwtDeadlineMs;
    clients[i]->SetActive(true);
    ASSERT_EQ(TzvState::zvsStarted, clients[i]->State());
    TzvBaseRemoteTransport* rt = nullptr;
    ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(clients[i]->TransportID(), rt));
    sessions[i] = Server->btAddRemoteSession(rt, TzvSessionID(100 + i), 7500, 7500);
    rt->Unlock();
  }
  struct TEcho {
    std::vector<uint8_t> data;
    uint32_t code = 1;
    static void Callback(TzvMsgID, uint32_t aErrorCode, const void* aData, int32_t aLen, void* aCookie) {
      auto* e = static_cast<TEcho*>(aCookie);
      e->code = aErrorCode;
      e->data.assign(static_cast<const uint8_t*>(aData), static_cast<const uint8_t*>(aData) + (aLen > 0 ? aLen : 0));
    }
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      const int which = t % 2;
      for (int i = 0; i < 30; ++i) {
        std::vector<uint8_t> body(size_t(1 + (t * 7919 + i * 104729) % 90000));
        for (size_t k = 0; k < body.size(); ++k)
          body[k] = uint8_t(t * 31 + i + k);
        TEcho echo;
        clients[which]->Request(0, sessions[which], 0, TzvMsgID(1000 + i), 5000, body.data(), int32_t(body.size()),
                                &TEcho::Callback, &echo);
        if (echo.code != 0 || echo.data != body) ++wrong;
      }
    });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(2, Server->RemoteTransportCount());
}

// A client that sends many requests at once on one connection (more than one worker handles in a row before it
// queues the next) gets every answer, in the order it asked; a body that comes after its header, and a connection
// that goes quiet and then asks again, are served as well.
TEST_F(TzvWinsockTransportTest, RequestsSentAtOnceOnOneConnectionAreAnsweredInOrder) {
  Start();
  Handler->OnProcess = [](TzvDataMessage* m) {
    // Echo the request body.
    TzvBaseTransport::Reply(m->dmMsg, 0, m->dmData, int32_t(m->dmDataLen));
  };
  const int fd = RawConnect();
  const TzvTransportID id = Register(fd);
  TzvBaseRemoteTransport* rt = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(id, rt));
  const TzvSessionID session = Server->btAddRemoteSession(rt, 56, 7500, 7500);
  rt->Unlock();
  const auto request = [&](TzvMsgID aMsgID, uint32_t aBodyLen) { return RequestWire(id, session, aMsgID, aBodyLen); };
  const auto expectAnswer = [&](TzvMsgID aMsgID, uint32_t aBodyLen) {
    TzvBaseHeader h;
    std::vector<uint8_t> rest;
    ASSERT_TRUE(zvtwtReadAnswer(fd, h, rest));
    EXPECT_EQ(zvmtReply, h.bhMsgType);
    EXPECT_EQ(aMsgID, h.bhMsgID);
    EXPECT_EQ(0u, h.bhErrorCode);
    ASSERT_EQ(aBodyLen, rest.size());
    for (uint32_t k = 0; k < aBodyLen; ++k)
      ASSERT_EQ(uint8_t(aMsgID + k), rest[k]) << "message " << aMsgID;
  };
  constexpr int kAtOnce = 3 * TzvWinsockServerConnection::zvtwReadsInARow + 5;
  std::vector<uint8_t> burst;
  for (int i = 0; i < kAtOnce; ++i) {
    const std::vector<uint8_t> one = request(TzvMsgID(1000 + i), uint32_t(i % 7) * 50);
    burst.insert(burst.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(zvSocketPairWriteRaw(fd, burst));
  for (int i = 0; i < kAtOnce; ++i) {
    SCOPED_TRACE(i);
    expectAnswer(TzvMsgID(1000 + i), uint32_t(i % 7) * 50);
  }
  // A header first, its body a moment later.
  std::vector<uint8_t> split = request(2000, 300);
  ASSERT_TRUE(zvSocketPairWriteRaw(fd, std::vector<uint8_t>(split.begin(), split.begin() + 32)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(zvSocketPairWriteRaw(fd, std::vector<uint8_t>(split.begin() + 32, split.end())));
  expectAnswer(2000, 300);
  // Quiet, then one more.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(zvSocketPairWriteRaw(fd, request(2001, 10)));
  expectAnswer(2001, 10);
}

// The statistics and the message count are kept per worker and summed when read: eight connections served at once,
// their counts read meanwhile (never going back, never past the total), one connection dropped halfway, the workers
// made for the load leaving idle while the others go on (their counts stay): every message counted exactly once, also
// after the workers went; a clear counts from zero again.
TEST_F(TzvWinsockTransportTest, CountsOfConnectionsServedAtOnceAddUpWhileWorkersComeAndGo) {
  Server->SetIdleThreadTimeout(5);
  Server->SetMinServerThreads(1);
  Start();
  Handler->OnProcess = [](TzvDataMessage* m) {
    TzvBaseTransport::Reply(m->dmMsg, 0, m->dmData, int32_t(m->dmDataLen));
  };
  constexpr int kPeers = 8, kRounds = 60, kDropped = kPeers - 1;
  constexpr uint32_t kBody = 40;
  struct TPeer {
    int Fd;
    TzvTransportID Id;
    TzvSessionID Session;
  };
  std::vector<TPeer> peers;
  for (int i = 0; i < kPeers; ++i) {
    const int fd = RawConnect();
    ASSERT_GE(fd, 0);
    const TzvTransportID id = Register(fd);
    peers.push_back({fd, id, AddSession(id, TzvSessionID(60 + i))});
  }
  // Requests of one round written together (one to three), each answered with its own body.
  const auto round = [&](const TPeer& aPeer, TzvMsgID aFirst, int aCount) {
    std::vector<uint8_t> burst;
    for (int k = 0; k < aCount; ++k) {
      const std::vector<uint8_t> one = RequestWire(aPeer.Id, aPeer.Session, TzvMsgID(aFirst + k), kBody);
      burst.insert(burst.end(), one.begin(), one.end());
    }
    if (!zvSocketPairWriteRaw(aPeer.Fd, burst)) return false;
    for (int k = 0; k < aCount; ++k) {
      TzvBaseHeader h;
      std::vector<uint8_t> rest;
      if (!zvtwtReadAnswer(aPeer.Fd, h, rest) || h.bhMsgID != TzvMsgID(aFirst + k) || rest.size() != kBody)
        return false;
    }
    return true;
  };
  struct TCounts {
    uint64_t Received, Sent, BytesReceived, Messages;
  };
  const auto counts = [&] {
    return TCounts{Server->MessagesReceived(), Server->MessagesSent(), Server->ActualBytesReceived(),
                   Server->MsgCount()};
  };
  const TCounts before = counts();
  const uint64_t most = uint64_t(kPeers) * kRounds * 3;
  std::atomic<bool> running{true};
  std::atomic<int> answered{0}, failed{0}, wrongReads{0};
  std::thread reader([&] {
    TCounts last = before;
    while (running.load()) {
      const TCounts now = counts();
      if (now.Received < last.Received || now.Sent < last.Sent || now.BytesReceived < last.BytesReceived ||
          now.Messages < last.Messages || now.Received > before.Received + most || now.Sent > before.Sent + most)
        ++wrongReads;
      last = now;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kPeers; ++i)
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        if (i == kDropped && r == kRounds / 2) {
          shutdown(peers[i].Fd, SHUT_RDWR);
          return;
        }
        const int n = 1 + (r + i) % 3;
        if (!round(peers[i], TzvMsgID(1000 + r * 4), n)) {
          ++failed;
          return;
        }
        answered += n;
        // Now and then a pause longer than the idle time-out, so that workers leave while others serve.
        if ((r + i) % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  for (auto& t : threads)
    t.join();
  running = false;
  reader.join();
  ASSERT_EQ(0, failed.load());
  EXPECT_EQ(0, wrongReads.load());
  const auto expectExact = [&](const TCounts& aFrom, uint64_t aMessages) {
    const TCounts now = counts();
    EXPECT_EQ(aMessages, now.Received - aFrom.Received);
    EXPECT_EQ(aMessages, now.Sent - aFrom.Sent);
    EXPECT_EQ(aMessages * (32 + kBody), now.BytesReceived - aFrom.BytesReceived);
    EXPECT_EQ(aMessages, uint64_t(uint32_t(now.Messages - aFrom.Messages)));
  };
  expectExact(before, uint64_t(answered.load()));
  // The workers made for the load leave once idle; what they counted stays.
  EXPECT_TRUE(zvtwtWaitFor([&] { return Server->WorkerCount() == 1; }));
  expectExact(before, uint64_t(answered.load()));
  // A clear counts from zero again, on whichever workers serve the next messages.
  Server->ClearStats();
  Server->ResetMsgCount();
  const TCounts cleared = counts();
  EXPECT_EQ(0u, cleared.Received);
  EXPECT_EQ(0u, cleared.Sent);
  EXPECT_EQ(0u, cleared.BytesReceived);
  EXPECT_EQ(0u, cleared.Messages);
  for (int i = 0; i < kDropped; ++i)
    ASSERT_TRUE(round(peers[i], 3000, 2));
  expectExact(cleared, 2 * kDropped);
}

// A stop waits for the request a worker is serving (counted in the worker's own count): the registration stays until
// it is answered, and its reply reaches the client before the connection is cut.
TEST_F(TzvWinsockTransportTest, AStopWaitsForTheRequestAWorkerServes) {
  Start();
  std::atomic<bool> inside{false}, release{false};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    inside = true;
    zvtwtWaitFor([&] { return release.load(); });
    TzvBaseTransport::Reply(m->dmMsg, 0, nullptr, 0);
  };
  const int fd = RawConnect();
  ASSERT_GE(fd, 0);
  const TzvTransportID id = Register(fd);
  ASSERT_TRUE(zvSocketPairWriteRaw(fd, RequestWire(id, AddSession(id), 4321, 8)));
  ASSERT_TRUE(zvtwtWaitFor([&] { return inside.load(); }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    Server->SetActive(false);
    stopped = true;
  });
  // The stop's waits for the messages being served (100 ms each through Sleep).
  EXPECT_TRUE(zvtwtWaitFor([&] { return Server->WaitsOf(100) >= 3; }));
  EXPECT_FALSE(stopped.load());
  EXPECT_EQ(1, Server->RemoteTransportCount());
  release = true;
  TzvBaseHeader h;
  std::vector<uint8_t> rest;
  EXPECT_TRUE(zvtwtReadAnswer(fd, h, rest));
  EXPECT_EQ(zvmtReply, h.bhMsgType);
  EXPECT_EQ(4321u, h.bhMsgID);
  EXPECT_EQ(0u, h.bhErrorCode);
  stopper.join();
  EXPECT_TRUE(stopped.load());
}

// The reader takes as much as has arrived in one receive: the bytes of two messages cut at every byte boundary (the
// second part sent a moment later), a small message and the start of a large one in one segment, and a peer that
// closes its sending side in the middle of a message after a whole one (the whole one is answered, the cut one never
// reaches the handler, and the connection is closed).
TEST_F(TzvWinsockTransportTest, MessagesCutAnywhereOrSharingASegmentAreFramed) {
  Server->SetMaxMessageSize(300000);
  Start();
  Handler->OnProcess = [this](TzvDataMessage* m) {
    ++Processed;
    TzvBaseTransport::Reply(m->dmMsg, 0, m->dmData, int32_t(m->dmDataLen));
  };
  const auto open = [&](int& aSocket, TzvTransportID& aID, TzvSessionID& aSession) {
    aSocket = RawConnect();
    ASSERT_GE(aSocket, 0);
    int one = 1;
    setsockopt(aSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    aID = Register(aSocket);
    TzvBaseRemoteTransport* rt = nullptr;
    ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(aID, rt));
    aSession = Server->btAddRemoteSession(rt, 57, 7500, 7500);
    rt->Unlock();
  };
  int fd = -1;
  TzvTransportID id = 0;
  TzvSessionID session = 0;
  ASSERT_NO_FATAL_FAILURE(open(fd, id, session));
  const auto request = [&](TzvMsgID aMsgID, uint32_t aBodyLen) {
    std::vector<uint8_t> wire = zvtwtMessage(zvmtRequest, 32 + aBodyLen, id, 2, aMsgID);
    TzvBaseHeader h = zvDecodeBaseHeader(wire.data(), 32);
    h.bhSessionID = session;
    zvEncodeBaseHeader(h, wire.data());
    for (uint32_t k = 0; k < aBodyLen; ++k)
      wire[32 + k] = uint8_t(aMsgID * 7 + k);
    return wire;
  };
  const auto expectAnswer = [&](TzvMsgID aMsgID, uint32_t aBodyLen) {
    TzvBaseHeader h;
    std::vector<uint8_t> rest;
    ASSERT_TRUE(zvtwtReadAnswer(fd, h, rest));
    EXPECT_EQ(zvmtReply, h.bhMsgType);
    ASSERT_EQ(aMsgID, h.bhMsgID);
    ASSERT_EQ(aBodyLen, rest.size());
    for (uint32_t k = 0; k < aBodyLen; ++k)
      ASSERT_EQ(uint8_t(aMsgID * 7 + k), rest[k]) << "message " << aMsgID << " byte " << k;
  };

  TzvMsgID next = 100;
  std::vector<uint8_t> pair;
  const TzvMsgID first = next++, second = next++;
  {
    const std::vector<uint8_t> a = request(first, 40), b = request(second, 25);
    pair = a;
    pair.insert(pair.end(), b.begin(), b.end());
  }
  for (size_t cut = 1; cut < pair.size(); ++cut) {
    SCOPED_TRACE(cut);
    // The same two message ids each round: the answers are read before the next round.
    ASSERT_TRUE(zvSocketPairWriteRaw(fd, std::vector<uint8_t>(pair.begin(), pair.begin() + long(cut))));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(zvSocketPairWriteRaw(fd, std::vector<uint8_t>(pair.begin() + long(cut), pair.end())));
    ASSERT_NO_FATAL_FAILURE(expectAnswer(first, 40));
    ASSERT_NO_FATAL_FAILURE(expectAnswer(second, 25));
  }

  // A small message with the start of a large one behind it, the rest of the large one later.
  {
    std::vector<uint8_t> both = request(next, 10);
    const std::vector<uint8_t> large = request(TzvMsgID(next + 1), 150000);
    both.insert(both.end(), large.begin(), large.begin() + 1000);
    ASSERT_TRUE(zvSocketPairWriteRaw(fd, both));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(zvSocketPairWriteRaw(fd, std::vector<uint8_t>(large.begin() + 1000, large.end())));
    ASSERT_NO_FATAL_FAILURE(expectAnswer(next, 10));
    ASSERT_NO_FATAL_FAILURE(expectAnswer(TzvMsgID(next + 1), 150000));
    next += 2;
  }

  // A whole message, then half of the next one and the end of the peer's sending.
  {
    const int before = Processed.load();
    std::vector<uint8_t> wire = request(next, 20);
    const std::vector<uint8_t> cutShort = request(TzvMsgID(next + 1), 200);
    wire.insert(wire.end(), cutShort.begin(), cutShort.begin() + 100);
    ASSERT_TRUE(zvSocketPairWriteRaw(fd, wire));
    shutdown(fd, SHUT_WR);
    ASSERT_NO_FATAL_FAILURE(expectAnswer(next, 20));
    EXPECT_TRUE(zvtwtPeerClosed(fd));
    EXPECT_EQ(before + 1, Processed.load());
  }
}

// The client reads a message with as much as has arrived: two messages cut at every byte boundary (the rest sent a
// moment later) come out whole and in order, through both the reply read and the callback read (which must not wait
// on the socket for bytes it holds already); a peer that closes in the middle of the second one fails its read.
TEST_F(TzvWinsockTransportTest, ClientFramesMessagesCutAnywhereOrSharingASegment) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  Raw.push_back(listener);
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(listener));
  MakeClient();
  auto* c = new TzvWinsockClientConnection(Client.Get());
  struct TFree {
    TzvWinsockClientConnection* c;
    ~TFree() { c->Free(); }
  } freeConnection{c};
  c->Initialize();
  // The callback read waits without a deadline of its own: a watchdog disconnects the connection after the test's
  // deadline, which fails the read instead of hanging.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    zvtwtWaitFor([&] { return finished.load(); });
    if (!finished.load()) c->ForceDisconnect();
  });
  struct TStopWatchdog {
    std::atomic<bool>& finished;
    std::thread& t;
    ~TStopWatchdog() {
      finished = true;
      t.join();
    }
  } stopWatchdog{finished, watchdog};
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  Raw.push_back(peer);
  int one = 1;
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const auto message = [](TzvMsgID aMsgID, uint32_t aBodyLen) {
    std::vector<uint8_t> wire = zvtwtMessage(zvmtReply, 32 + aBodyLen, 0, 2, aMsgID);
    for (uint32_t k = 0; k < aBodyLen; ++k)
      wire[32 + k] = uint8_t(aMsgID * 3 + k);
    return wire;
  };
  const auto expectRead = [&](bool aCallbackRead, TzvMsgID aMsgID, uint32_t aBodyLen) {
    TzvBaseHeader seen{};
    std::vector<uint8_t> body;
    const auto take = [&](const TzvBaseHeader& aHeader, int32_t aBodyLen2, const void* aBody) {
      seen = aHeader;
      if (aBodyLen2 > 0) body.assign(static_cast<const uint8_t*>(aBody), static_cast<const uint8_t*>(aBody) + aBodyLen2);
    };
    if (aCallbackRead)
      c->ReadMessage(take);
    else
      c->Read([&](void*, TzvBaseConnection*, const TzvBaseHeader& aHeader, int32_t aLen,
                  const void* aBody) { take(aHeader, aLen, aBody); },
              nullptr);
    ASSERT_EQ(aMsgID, seen.bhMsgID);
    ASSERT_EQ(aBodyLen, body.size());
    for (uint32_t k = 0; k < aBodyLen; ++k)
      ASSERT_EQ(uint8_t(aMsgID * 3 + k), body[k]) << "message " << aMsgID << " byte " << k;
  };

  std::vector<uint8_t> pair = message(7, 40);
  {
    const std::vector<uint8_t> b = message(8, 25);
    pair.insert(pair.end(), b.begin(), b.end());
  }
  for (size_t cut = 1; cut < pair.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(zvSocketPairWriteRaw(peer, std::vector<uint8_t>(pair.begin(), pair.begin() + long(cut))));
    std::thread rest([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      zvSocketPairWriteRaw(peer, std::vector<uint8_t>(pair.begin() + long(cut), pair.end()));
    });
    struct TJoin {
      std::thread& t;
      ~TJoin() { t.join(); }
    } join{rest};
    const bool callbackRead = cut % 2 == 0;
    ASSERT_NO_FATAL_FAILURE(expectRead(false, 7, 40));
    ASSERT_NO_FATAL_FAILURE(expectRead(callbackRead, 8, 25));
  }

  // Both in one segment: the second is held whole, and the callback read must not wait on the socket for it.
  ASSERT_TRUE(zvSocketPairWriteRaw(peer, pair));
  ASSERT_NO_FATAL_FAILURE(expectRead(false, 7, 40));
  ASSERT_NO_FATAL_FAILURE(expectRead(true, 8, 25));

  // Replies written together: several whole ones behind the first in one segment, read where they lie one after the
  // other, then one whose start came with them and whose rest comes later. Every cut of the run's last message.
  std::vector<uint8_t> run;
  const std::vector<std::pair<TzvMsgID, uint32_t>> runParts = {{11, 0}, {12, 33}, {13, 1}, {14, 0}, {15, 300}};
  for (const auto& [id, len] : runParts) {
    const std::vector<uint8_t> m = message(id, len);
    run.insert(run.end(), m.begin(), m.end());
  }
  for (size_t cut = run.size() - 332 + 1; cut < run.size(); cut += 37) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(zvSocketPairWriteRaw(peer, std::vector<uint8_t>(run.begin(), run.begin() + long(cut))));
    ASSERT_NO_FATAL_FAILURE(expectRead(false, 11, 0));
    ASSERT_NO_FATAL_FAILURE(expectRead(true, 12, 33));
    ASSERT_NO_FATAL_FAILURE(expectRead(false, 13, 1));
    ASSERT_NO_FATAL_FAILURE(expectRead(false, 14, 0));
    ASSERT_TRUE(zvSocketPairWriteRaw(peer, std::vector<uint8_t>(run.begin() + long(cut), run.end())));
    ASSERT_NO_FATAL_FAILURE(expectRead(cut % 2 == 0, 15, 300));
  }

  // A whole message and half of the next, then the peer closes.
  std::vector<uint8_t> wire = message(9, 20);
  const std::vector<uint8_t> cutShort = message(10, 200);
  wire.insert(wire.end(), cutShort.begin(), cutShort.begin() + 100);
  ASSERT_TRUE(zvSocketPairWriteRaw(peer, wire));
  shutdown(peer, SHUT_WR);
  ASSERT_NO_FATAL_FAILURE(expectRead(false, 9, 20));
  EXPECT_ANY_THROW(expectRead(false, 10, 200));
}

// Bytes that come in the same segment as the offer of a callback connection (type 30) were read with it by the
// completion read: the callback connection's blocking read takes them first. Here they are the reply to the request
// the server sends next.
TEST_F(TzvWinsockTransportTest, BytesBehindACallbackOfferGoToTheCallbackConnectionsReads) {
  Start();
  const int fd = RawConnect();
  const TzvTransportID handle = Register(fd);
  TzvBaseRemoteTransport* rt = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(handle, rt));
  const TzvSessionID own = Server->btAddRemoteSession(rt, 4711, 7500, 7500);
  rt->Unlock();
  std::vector<uint8_t> wire = zvtwtMessage(zvmtCallbackConnection, 32, handle, 2);
  {
    std::vector<uint8_t> early = zvtwtMessage(zvmtReply, 36, 0, 2, 77);
    TzvBaseHeader h = zvDecodeBaseHeader(early.data(), 32);
    h.bhSessionID = own;
    zvEncodeBaseHeader(h, early.data());
    std::memcpy(early.data() + 32, "pong", 4);
    wire.insert(wire.end(), early.begin(), early.end());
  }
  ASSERT_TRUE(zvSocketPairWriteRaw(fd, wire));
  TzvBaseHeader h;
  std::vector<uint8_t> rest;
  ASSERT_TRUE(zvtwtReadAnswer(fd, h, rest));
  ASSERT_EQ(zvmtCallbackConnectionReply, h.bhMsgType);
  ASSERT_EQ(0, h.bhErrorCode);
  ASSERT_TRUE(zvtwtWaitFor([&] {
    TzvBaseRemoteTransport* r = nullptr;
    if (TzvBaseRemoteTransport::LookupByID(handle, r) != 0) return false;
    const bool idle = r->CallbackConnectionCount() == 1;
    r->Unlock();
    return idle;
  }));
  TzvtwtReply reply;
  std::vector<uint8_t> data;
  Server->Request(0, 4711, 0, 77, 5000, "ping", 4,
                  [](TzvMsgID, uint32_t aErrorCode, const void* aData, int32_t aLen, void* aCookie) {
                    auto* r = static_cast<TzvtwtReply*>(aCookie);
                    r->Code = aErrorCode;
                    r->Length = aLen;
                    if (aLen == 4 && std::memcmp(aData, "pong", 4) == 0) r->Calls += 100;
                    ++r->Calls;
                  },
                  &reply);
  ASSERT_TRUE(zvtwtReadAnswer(fd, h, rest));
  EXPECT_EQ(zvmtRequest, h.bhMsgType);
  EXPECT_EQ(77u, h.bhMsgID);
  EXPECT_EQ(101, reply.Calls.load()) << "one reply, carrying the early bytes";
  EXPECT_EQ(0u, reply.Code.load());
}

// A client's messages always carry its own compression setting in the header, its registration (type 10) too: the
// bytes a raw peer on loopback receives from a client with compression on name that compressor, with no body
// compressed (uncompressed size 0).
TEST_F(TzvWinsockTransportTest, TheClientsRegistrationCarriesItsCompressType) {
  // Closed once the client's connection is taken, so that a second connect of the client is refused at once.
  struct TListener {
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    void Close() {
      if (Fd >= 0) close(Fd);
      Fd = -1;
    }
    ~TListener() { Close(); }
  } server;
  const int listener = server.Fd;
  ASSERT_GE(listener, 0);
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(listener));
  MakeClient();
  Client->SetCompressType(11);
  Client->SetTimeout(zvtwtDeadlineMs);
  std::thread activate([&] {
    try {
      Client->SetActive(true);
    } catch (...) {
      // The raw peer hangs up after the registration: the start fails, as it should.
    }
  });
  struct TJoin {
    std::thread& t;
    ~TJoin() { t.join(); }
  } join{activate};
  timeval deadline{zvtwtDeadlineMs / 1000, 0};
  setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline); // the accept's deadline
  const int peer = accept(listener, nullptr, nullptr);
  server.Close();
  ASSERT_GE(peer, 0);
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  std::vector<uint8_t> bytes(zvBaseHeaderSize + 4);
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = recv(peer, bytes.data() + got, bytes.size() - got, 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  close(peer);
  ASSERT_EQ(bytes.size(), got);
  const TzvBaseHeader h = zvDecodeBaseHeader(bytes.data(), zvBaseHeaderSize);
  EXPECT_EQ(zvmtRegisterTransport, h.bhMsgType);
  EXPECT_EQ(11, h.bhCompressType);
  EXPECT_EQ(0u, h.bhUncompressedSize);
  EXPECT_EQ(zvBaseHeaderSize + 4u, h.bhLength);
}

namespace {

// A request whose body is aBody, compressed with zlib (type 1), stating aStated uncompressed bytes.
std::vector<uint8_t> zvtwtCompressedClaim(const std::vector<uint8_t>& aBody, uint32_t aStated, TzvTransportID aID = 0,
                                          TzvSessionID aSession = 0, TzvMsgID aMsgID = 0) {
  std::vector<uint8_t> wire = zvtwtMessage(zvmtRequest, uint32_t(32 + aBody.size()), aID, 2, aMsgID);
  TzvBaseHeader h = zvDecodeBaseHeader(wire.data(), 32);
  h.bhSessionID = aSession;
  h.bhCompressType = 1;
  h.bhUncompressedSize = aStated;
  zvEncodeBaseHeader(h, wire.data());
  std::copy(aBody.begin(), aBody.end(), wire.begin() + 32);
  return wire;
}

} // namespace

// A body's stated uncompressed size costs no memory before the body has expanded to it: the 33-byte claim of
// 268,435,392 bytes from one zlib byte, sent 100 times before a registration, 8 at once, and once registered, closes
// each connection and costs less than 16 MB; a registered client's honest compressed request
// above 64 KB is still served, an unregistered one is refused above 64 KB even when its bytes could expand that far.
TEST_F(TzvWinsockTransportTest, StatedUncompressedSizesAreBoundedBeforeAnythingIsSetAside) {
  Start();
  const std::vector<uint8_t> oneByte = {0x78};
  const uint32_t claim = 268435392;
  const TzvTestMemoryProbe probe;
  for (int i = 0; i < 100; ++i) {
    const int fd = zvtwtConnect(Port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(zvSocketPairWriteRaw(fd, zvtwtCompressedClaim(oneByte, claim)));
    EXPECT_TRUE(zvtwtPeerClosed(fd));
    close(fd);
  }
  {
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i)
      fds.push_back(RawConnect());
    for (int fd : fds)
      ASSERT_TRUE(zvSocketPairWriteRaw(fd, zvtwtCompressedClaim(oneByte, claim)));
    for (int fd : fds)
      EXPECT_TRUE(zvtwtPeerClosed(fd));
  }
  {
    const int fd = RawConnect();
    const TzvTransportID id = Register(fd);
    ASSERT_TRUE(zvSocketPairWriteRaw(fd, zvtwtCompressedClaim(oneByte, claim, id)));
    EXPECT_TRUE(zvtwtPeerClosed(fd));
  }
  const std::vector<uint8_t> zeros(1 << 20, 0);
  std::vector<uint8_t> packed(zeros.size());
  uLongf packedLen = packed.size();
  ASSERT_EQ(Z_OK, compress(packed.data(), &packedLen, zeros.data(), zeros.size()));
  packed.resize(packedLen);
  {
    // Before a registration even a body that truly expands to 1 MB is refused: 64 KB is the rule.
    const int fd = RawConnect();
    ASSERT_TRUE(zvSocketPairWriteRaw(fd, zvtwtCompressedClaim(packed, uint32_t(zeros.size()))));
    EXPECT_TRUE(zvtwtPeerClosed(fd));
  }
  EXPECT_LT(probe.Grown(), size_t(16) << 20);
  EXPECT_EQ(0, Processed.load());

  // Registered: the same honest 1 MB body is expanded and served.
  const int fd = RawConnect();
  const TzvTransportID id = Register(fd);
  const TzvSessionID session = AddSession(id);
  size_t seen = 0;
  Handler->OnProcess = [&](TzvDataMessage* m) { seen = size_t(m->dmDataLen); };
  ASSERT_TRUE(zvSocketPairWriteRaw(fd, zvtwtCompressedClaim(packed, uint32_t(zeros.size()), id, session, 91)));
  TzvBaseHeader h;
  std::vector<uint8_t> rest;
  ASSERT_TRUE(zvtwtReadAnswer(fd, h, rest));
  EXPECT_EQ(zvmtReply, h.bhMsgType);
  EXPECT_EQ(91u, h.bhMsgID);
  EXPECT_EQ(zeros.size(), seen);
}

namespace {

std::vector<uint8_t> zvtwtRequest(TzvTransportID aID, TzvSessionID aSession, TzvMsgID aMsgID, uint8_t aBody) {
  std::vector<uint8_t> wire = zvtwtMessage(zvmtRequest, 33, aID, 2, aMsgID);
  TzvBaseHeader h = zvDecodeBaseHeader(wire.data(), 32);
  h.bhSessionID = aSession;
  zvEncodeBaseHeader(h, wire.data());
  wire[32] = aBody;
  return wire;
}

} // namespace

// Peers that ask for a large reply and never read hold a worker only until WriteTimeout passes without a byte taken:
// with 48 of them against 16 workers an honest client is still served, the silent peers are disconnected and every
// worker comes back; a reader that takes a little at a time (more often than WriteTimeout) gets its whole reply,
// because the deadline is on progress, not on the whole message.
TEST_F(TzvWinsockTransportTest, WritesToPeersThatTakeNothingEndAtTheWriteTimeout) {
  static const std::vector<uint8_t> big(1 << 20, 0x61); // one shared body: the replies are not copied
  Server->SetMaxServerThreads(16);
  Server->SetWriteTimeout(400);
  Handler->OnProcess = [](TzvDataMessage* m) {
    if (m->dmDataLen == 1 && *static_cast<const uint8_t*>(m->dmData) == 'B')
      TzvBaseTransport::Reply(m->dmMsg, 0, big.data(), int32_t(big.size()));
    else
      TzvBaseTransport::Reply(m->dmMsg, 0, "ok", 2);
  };
  Start();
  auto registered = [&](int aSocket, TzvTransportID& aID) {
    aID = Register(aSocket);
    return AddSession(aID);
  };
  // The slow reader asks first.
  const int slow = zvtwtConnect(Port, 65536);
  ASSERT_GE(slow, 0);
  Raw.push_back(slow);
  TzvTransportID slowID = 0;
  const TzvSessionID slowSession = registered(slow, slowID);
  ASSERT_TRUE(zvSocketPairWriteRaw(slow, zvtwtRequest(slowID, slowSession, 1, 'B')));
  // The slow reader: 64 KB every 100 ms from the start, well inside the deadline each time, about 1.6 s in all.
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    std::vector<uint8_t> chunk(64 * 1024);
    while (got.load() < big.size() + 32) {
      const ssize_t n = recv(slow, chunk.data(), chunk.size(), 0);
      if (n <= 0) return; // cut: the count shows where
      got += size_t(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<int> silent;
  for (int i = 0; i < 48; ++i) {
    const int fd = zvtwtConnect(Port, 4096);
    ASSERT_GE(fd, 0);
    Raw.push_back(fd);
    silent.push_back(fd);
    TzvTransportID id = 0;
    const TzvSessionID s = registered(fd, id);
    ASSERT_TRUE(zvSocketPairWriteRaw(fd, zvtwtRequest(id, s, 2, 'B')));
  }
  // The honest client meanwhile (its wait is bounded: without the deadline no worker would ever come back).
  MakeClient();
  Client->ClientReceiveDeadline = 5000;
  Client->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, Client->State());
  const TzvSessionID honest = AddSession(Client->TransportID(), 56);
  TzvtwtReply reply;
  EXPECT_EQ(0, Client->Request(0, honest, 0, 3, 5000, "x", 1, &TzvtwtReply::Callback, &reply));
  EXPECT_EQ(0u, reply.Code.load());
  EXPECT_EQ(2, reply.Length.load());

  reader.join();
  EXPECT_EQ(big.size() + 32, got.load()) << "the slow reader was cut";
  EXPECT_TRUE(zvtwtWaitFor([&] { return Server->WaitingWorkers() == Server->WorkerCount(); }))
      << Server->WaitingWorkers() << " of " << Server->WorkerCount() << " workers back";
  // Only now are the silent peers read: reading earlier would be progress.
  for (int fd : silent)
    EXPECT_TRUE(zvtwtPeerClosed(fd));
}

// Connections that never register are closed after UnregisteredIdleTimeout, registrations that open no session after
// LoginTimeout; a registration with a session stays. At MaxConnections further connections are closed at accept, with
// one log line for the whole run of refusals.
TEST_F(TzvWinsockTransportTest, IdleConnectionsAreClosedAndTheConnectionCapHolds) {
  TzvFreeGuard<TzvLoopbackLog> log(new TzvLoopbackLog());
  Server->SetEventLog(log.Get());
  Server->SetEventLogEnabled(true);
  Server->UnregisteredIdleTimeout = 1000;
  Server->LoginTimeout = 1500;
  Server->MaxConnections = 4;
  Start();
  const int silent = RawConnect();
  const int noSession = RawConnect();
  Register(noSession);
  const int withSession = RawConnect();
  const TzvTransportID id = Register(withSession);
  TzvBaseRemoteTransport* rt = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(id, rt));
  const TzvSessionID session = Server->btAddRemoteSession(rt, 55, 7500, 7500);
  rt->Unlock();
  const int fourth = RawConnect();
  ASSERT_TRUE(zvtwtWaitFor([&] { return Server->ServerConnectionCount() == 4; }));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(RefusedAtAccept()) << "refused at the cap";
  size_t capLines = 0;
  for (const auto& e : log->Entries())
    if (e.Text.find(u"MaxConnections") != TzvString::npos) ++capLines;
  EXPECT_EQ(1u, capLines);

  for (int fd : {silent, noSession, fourth})
    EXPECT_TRUE(zvtwtPeerClosed(fd));
  ASSERT_TRUE(zvSocketPairWriteRaw(withSession, zvtwtRequest(id, session, 9, 'x')));
  TzvBaseHeader h;
  std::vector<uint8_t> rest;
  ASSERT_TRUE(zvtwtReadAnswer(withSession, h, rest));
  EXPECT_EQ(zvmtReply, h.bhMsgType);
  EXPECT_EQ(9u, h.bhMsgID);
  Server->SetEventLog(nullptr);
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Heap bytes the process has allocated and not freed (the sanitizer's count, else glibc's over all arenas).
size_t zvtwtBytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

} // namespace

// A closed connection gives its buffers back when it is freed, not when the delayed release destroys the parked
// object minutes later: 100 peers that registered and left keep less than 2 MB in use while their connections are
// parked. Each kept its 64 KB input buffer before (6.5 MB here; about 10 KB resident per log-in in bursts).
TEST_F(TzvWinsockTransportTest, FreedConnectionsKeepNoBuffersWhileParked) {
  constexpr int kPeers = 100;
  Start();
  const int32_t parkedBefore = zvFreedConnectionCount();
  const size_t before = zvtwtBytesInUse();
  for (int i = 0; i < kPeers; ++i) {
    const int fd = zvtwtConnect(Port);
    ASSERT_GE(fd, 0);
    EXPECT_NE(0u, Register(fd));
    close(fd);
  }
  // A connection leaves the transport's list first and is parked at the end of its release, on the thread that let
  // go of it last: the counts reach 0 while the last one may still be on its way to the park (and hold its buffers).
  ASSERT_TRUE(zvtwtWaitFor([&] { return Server->ServerConnectionCount() == 0 && Server->RemoteTransportCount() == 0; }));
  EXPECT_TRUE(zvtwtWaitFor([&] { return zvFreedConnectionCount() >= parkedBefore + kPeers; }))
      << "the connections wait for the delayed release: " << zvFreedConnectionCount() - parkedBefore << " parked";
  const size_t after = zvtwtBytesInUse();
  EXPECT_LT(after > before ? after - before : 0, size_t(2) << 20);
}

namespace {

// The process clock as the sweep under test reads it: the real one, shifted on the thread that asked for it.
thread_local int64_t zvtwtClockShift = 0;
uint64_t zvtwtShiftedClock() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + zvtwtClockShift);
}

} // namespace

// The idle sweep reads the clock once and then walks the connections; one accepted, or a registration made, after
// that reading is not idle. The sweep here reads a clock 10 s behind the connections' (as a reading taken just before
// an accept is, by a little): before, the difference wrapped round and both fresh connections were closed, which
// failed about one log-in of a thousand in a burst (11278 during the registration exchange). A clock past both
// limits still closes them.
TEST_F(TzvWinsockTransportTest, AnIdleSweepLeavesConnectionsNewerThanItsClockReading) {
  Server->UnregisteredIdleTimeout = 60000;
  Server->LoginTimeout = 30000;
  Start();
  const TzvTickCountSource previous = zvSetTickCountSource(&zvtwtShiftedClock);
  struct TRestore {
    TzvTickCountSource p;
    ~TRestore() {
      zvtwtClockShift = 0;
      zvSetTickCountSource(p);
    }
  } restore{previous};
  const int fresh = RawConnect();
  const int registered = RawConnect();
  const TzvTransportID id = Register(registered);
  ASSERT_TRUE(zvtwtWaitFor([&] { return Server->ServerConnectionCount() == 2; }));

  zvtwtClockShift = -10000;
  EXPECT_EQ(0, Server->wstCloseIdleConnections());
  zvtwtClockShift = 0;
  EXPECT_NE(0u, Register(fresh)) << "the unregistered connection is still served";
  const TzvSessionID session = AddSession(id);
  ASSERT_TRUE(zvSocketPairWriteRaw(registered, zvtwtRequest(id, session, 5, 'x')));
  TzvBaseHeader h;
  std::vector<uint8_t> rest;
  ASSERT_TRUE(zvtwtReadAnswer(registered, h, rest));
  EXPECT_EQ(zvmtReply, h.bhMsgType);

  // Both registered now, the first without a session: a clock past the log-in deadline closes it alone.
  zvtwtClockShift = 31000;
  EXPECT_EQ(1, Server->wstCloseIdleConnections());
  zvtwtClockShift = 0;
  EXPECT_TRUE(zvtwtPeerClosed(fresh));
}

namespace {
// A clock the test sets, the same on every thread (the workers stamp with it).
std::atomic<uint64_t> zvtwtSetClockNow{0};
uint64_t zvtwtSetClock() noexcept {
  return zvtwtSetClockNow.load();
}
} // namespace

// A registration hears from its client when the bytes of its requests arrive: requests written together stamp it
// with the time they came, and the lost-connection check fails it only once it stayed silent for more than twice its
// heartbeat after the last of them (a client that keeps sending requests and no keep-alives is never taken for gone).
TEST_F(TzvWinsockTransportTest, RequestsKeepTheirRegistrationHeardFromAsTheyArrive) {
  Server->SetWatchdogInterval(0); // the check runs when the test calls it
  Start();
  zvtwtSetClockNow = 1000000;
  const TzvTickCountSource previous = zvSetTickCountSource(&zvtwtSetClock);
  struct TRestore {
    TzvTickCountSource p;
    ~TRestore() { zvSetTickCountSource(p); }
  } restore{previous};
  const int fd = RawConnect();
  std::vector<uint8_t> registration = zvtwtMessage(zvmtRegisterTransport, 36);
  zvWriteUInt32LE(registration.data() + 32, 1000); // heartbeat every second
  ASSERT_TRUE(zvSocketPairWriteRaw(fd, registration));
  TzvBaseHeader h;
  std::vector<uint8_t> rest;
  ASSERT_TRUE(zvtwtReadAnswer(fd, h, rest));
  ASSERT_EQ(zvmtRegisterTransportReply, h.bhMsgType);
  const TzvTransportID id = h.bhTransportID;
  const TzvSessionID session = AddSession(id);
  TzvBaseRemoteTransport* rt = nullptr;
  ASSERT_EQ(0, TzvBaseRemoteTransport::LookupByID(id, rt));
  struct TUnlock {
    TzvBaseRemoteTransport* r;
    ~TUnlock() { r->Unlock(); }
  } unlock{rt};
  EXPECT_EQ(1000000u, rt->brtLastMessage.load());

  for (const uint64_t at : {uint64_t(1500000), uint64_t(1501900), uint64_t(1503800)}) {
    SCOPED_TRACE(at);
    zvtwtSetClockNow = at;
    std::vector<uint8_t> together;
    for (uint8_t i = 0; i < 3; ++i) {
      const std::vector<uint8_t> request = zvtwtRequest(id, session, 5, i);
      together.insert(together.end(), request.begin(), request.end());
    }
    ASSERT_TRUE(zvSocketPairWriteRaw(fd, together));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(zvtwtReadAnswer(fd, h, rest));
      EXPECT_EQ(zvmtReply, h.bhMsgType);
    }
    EXPECT_EQ(at, rt->brtLastMessage.load());
    // Inside twice the heartbeat since the requests came: the registration stays.
    zvtwtSetClockNow = at + 1900;
    Server->btCheckLostConnections();
    ASSERT_EQ(0, rt->brtFailed.load());
  }
  zvtwtSetClockNow = 1503800 + 2001;
  Server->btCheckLostConnections();
  EXPECT_NE(0, rt->brtFailed.load()) << "silent for more than twice its heartbeat";
  EXPECT_TRUE(zvtwtPeerClosed(fd));
}

// Refused log-ins over TCP: each writes one event-log line with the user and the address (never the password); past
// five refusals the next check waits a doubling delay, served by a later completion and not by a waiting worker. The
// delays are scaled down 1,000 times here (2 ms doubling to 5 ms): 400 wrong guesses wait 1.97 s in all (each wait at
// least its delay less the 1-ms tick: 1.57 s is asserted), which at the shipped 500 ms to 5 s are 1,967 s. The right
// password then logs in and clears the delays.
TEST_F(TzvWinsockTransportTest, RefusedLogInsAreLoggedAndSlowedWithoutHoldingAWorker) {
  TzvFreeGuard<TzvLoopbackLog> log(new TzvLoopbackLog());
  Server->SetEventLog(log.Get());
  Server->SetEventLogEnabled(true);
  TzvLoginThrottleSettings throttle;
  throttle.FirstDelay = 2;
  throttle.MaxDelay = 5;
  Server->LoginThrottle().SetSettings(throttle);
  Server->SetMaxServerThreads(1); // a waiting log-in must not take the only worker
  std::atomic<int> checked{0};
  Server->OnAddSession = [&](TzvObject*, const TzvString&, const TzvString& aPassword, uint32_t, int32_t,
                             TzvSessionID& aSessionID, int32_t& aServerVersion) {
    ++checked;
    if (aPassword != u"right") return TzvResult(zvrcUnknownUserOrPassword);
    aSessionID = 900;
    aServerVersion = 31000;
    return TzvResult(0);
  };
  Start();
  MakeClient();
  Client->SetActive(true);
  int32_t version = 0;
  TzvSessionID session = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 400; ++i)
    ASSERT_EQ(zvrcUnknownUserOrPassword, Client->EstablishConnection(0, u"victim", u"wrong", 5000, 30900, version,
                                                                     session));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2 + 4 + 5 * 393 - 395));
  EXPECT_EQ(400, checked.load()) << "each guess was checked, after its wait";
  ASSERT_EQ(0, Client->EstablishConnection(0, u"victim", u"right", 5000, 30900, version, session));
  EXPECT_EQ(0u, Server->LoginThrottle().DelayFor(u"victim", u"127.0.0.1", zvGetTickCount64()));
  size_t lines = 0;
  for (const auto& e : log->Entries()) {
    EXPECT_EQ(TzvString::npos, e.Text.find(u"wrong")) << "no password in the log";
    if (e.Text.rfind(u"Log-in refused: user \"victim\" from 127.0.0.1:", 0) == 0 &&
        e.Text.ends_with(u", result 10036"))
      ++lines;
  }
  EXPECT_EQ(400u, lines);

  // While a log-in waits out a long delay, the only worker serves another connection's request.
  Server->LoginThrottle().SetSettings({5, 60000, 1500, 1500});
  TzvSessionID unused = 0;
  for (int i = 0; i < 5; ++i)
    Client->EstablishConnection(0, u"victim", u"wrong", 5000, 30900, version, unused);
  ASSERT_EQ(1, Server->WorkerCount());
  std::atomic<bool> loginDone{false};
  std::thread delayed([&] {
    TzvFreeGuard<TzvIPv4Transport> other(NewClient());
    other->SetActive(true);
    int32_t v = 0;
    TzvSessionID s = 0;
    EXPECT_EQ(0, other->EstablishConnection(0, u"victim", u"right", 5000, 30900, v, s));
    loginDone = true;
  });
  ASSERT_TRUE(zvtwtWaitFor([&] { return Server->DeferredLogins() == 1; }));
  TzvtwtReply reply;
  EXPECT_EQ(0, Client->Request(0, session, 0, 4, 5000, "x", 1, &TzvtwtReply::Callback, &reply));
  EXPECT_EQ(1, reply.Calls.load());
  EXPECT_FALSE(loginDone.load()) << "served while the log-in still waited";
  delayed.join();
  EXPECT_TRUE(loginDone.load());
  Server->SetEventLog(nullptr);
}

// The plain transport warns in the event log when it listens beyond loopback, and only then; with no address set it
// listens on 127.0.0.1.
TEST_F(TzvWinsockTransportTest, ListeningBeyondLoopbackIsWarnedAbout) {
  TzvFreeGuard<TzvLoopbackLog> log(new TzvLoopbackLog());
  Server->SetEventLog(log.Get());
  Server->SetEventLogEnabled(true);
  auto warnings = [&] {
    size_t n = 0;
    for (const auto& e : log->Entries())
      if (e.Text.find(u"HttpTransport") != TzvString::npos && e.Priority == TzvLogPriority::lpWarn) ++n;
    return n;
  };
  Server->SetListenAddresses(TzvStringList());
  Start();
  EXPECT_EQ(std::vector<TzvString>{u"127.0.0.1"}, Server->EffectiveListenAddresses());
  EXPECT_EQ(0u, warnings());
  Server->SetActive(false);
  TzvStringList any;
  any.Add(u"*");
  Server->SetListenAddresses(any);
  Start();
  EXPECT_EQ(1u, warnings());
  Server->SetEventLog(nullptr);
}


// A burst of connections while the listening thread is busy with one (held here in the connection filter, as a slow
// set-up would) waits in the kernel's queue: every handshake completes at once, none is dropped for the client to
// retry a second later. Once the thread goes on, every connection is accepted and registers, and real clients are
// served, while workers made for the burst end after a scaled-down idle time.
TEST_F(TzvWinsockTransportTest, ABurstOfConnectionsWaitsForABusyListener) {
  Filter.Reset(new TzvtwtFilter());
  Filter->Accept = true;
  Filter->Hold = true;
  Server->SetConnectionFilter(Filter.Get());
  Filter->SetActive(true);
  Server->SetIdleThreadTimeout(5);
  Server->SetMinServerThreads(1);
  Handler->OnProcess = [](TzvDataMessage* m) { TzvBaseTransport::Reply(m->dmMsg, 0, m->dmData, int32_t(m->dmDataLen)); };
  Start();
  const int first = RawConnect();
  ASSERT_GE(first, 0);
  ASSERT_TRUE(zvtwtWaitFor([&] { return Filter->Asked.load() == 1; })) << "the listener holds the first connection";

  // Non-blocking connects: a handshake the kernel drops (its queue full) is only retried after a second, so all of
  // them complete well within 900 ms only if they were queued.
  constexpr int kBurst = 64;
  std::vector<pollfd> burst;
  for (int i = 0; i < kBurst; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    Raw.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(Port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_TRUE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS);
    burst.push_back(pollfd{fd, POLLOUT, 0});
  }
  int connected = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
  while (connected < kBurst && std::chrono::steady_clock::now() < deadline) {
    poll(burst.data(), burst.size(), 10);
    connected = 0;
    for (pollfd& p : burst)
      if ((p.revents & POLLOUT) != 0) {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error == 0) ++connected;
      }
  }
  EXPECT_EQ(kBurst, connected) << "handshakes completed while the listener was busy";
  Filter->Hold = false;

  // Every connection of the burst is accepted and registers.
  for (pollfd& p : burst) {
    fcntl(p.fd, F_SETFL, fcntl(p.fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{zvtwtDeadlineMs / 1000, 0};
    setsockopt(p.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  int registered = 0;
  for (pollfd& p : burst)
    if (Register(p.fd) != 0) ++registered;
  EXPECT_EQ(kBurst, registered);
  EXPECT_NE(0u, Register(first));

  // Two real clients ask at once from two threads each, after the burst's workers had time to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  TzvFreeGuard<TzvIPv4Transport> clients[2] = {TzvFreeGuard<TzvIPv4Transport>(NewClient()),
                                               TzvFreeGuard<TzvIPv4Transport>(NewClient())};
  TzvSessionID sessions[2];
  for (int i = 0; i < 2; ++i) {
    clients[i]->SetActive(true);
    ASSERT_EQ(TzvState::zvsStarted, clients[i]->State());
    sessions[i] = AddSession(clients[i]->TransportID(), TzvSessionID(300 + i));
  }
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const uint8_t body[3] = {uint8_t(t), uint8_t(i), 7};
        uint32_t code = 1;
        int32_t length = -1;
        struct TCallback {
          uint32_t* code;
          int32_t* length;
          static void Answer(TzvMsgID, uint32_t aErrorCode, const void*, int32_t aLen, void* aCookie) {
            *static_cast<TCallback*>(aCookie)->code = aErrorCode;
            *static_cast<TCallback*>(aCookie)->length = aLen;
          }
        } callback{&code, &length};
        clients[t % 2]->Request(0, sessions[t % 2], 0, TzvMsgID(1 + i), zvtwtDeadlineMs, body, 3, &TCallback::Answer,
                                &callback);
        if (code == 0 && length == 3) ++answered;
        // Pauses around the idle time, so that workers end while requests come.
        std::this_thread::sleep_for(std::chrono::milliseconds((t + i) % 8));
      }
    });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(80, answered.load());
}

// A closing connection holds no worker: with a single worker, 60 registered peers hanging up at once are let go
// well within the time 60 closes took when each held the worker 100 ms (6 s), and a newcomer is served; the stop
// of a transport with 60 registrations then ends within a second's order too, and every connection and
// registration is gone after it. The bounds are a third of the old cost, so a loaded machine does not trip them.
TEST_F(TzvWinsockTransportTest, ClosingConnectionsHoldNoWorker) {
  constexpr int kPeers = 60;
  Server->SetMaxServerThreads(1);
  Start();
  std::vector<int> leaving;
  for (int i = 0; i < kPeers; ++i) {
    const int fd = zvtwtConnect(Port);
    ASSERT_GE(fd, 0);
    leaving.push_back(fd);
    ASSERT_NE(0u, Register(fd));
  }
  ASSERT_EQ(kPeers, Server->RemoteTransportCount());
  const auto hangUp = std::chrono::steady_clock::now();
  for (int fd : leaving)
    close(fd);
  ASSERT_TRUE(zvtwtWaitFor([&] { return Server->ServerConnectionCount() == 0 && Server->RemoteTransportCount() == 0; }));
  const auto gone = std::chrono::steady_clock::now() - hangUp;
  EXPECT_LT(gone, std::chrono::milliseconds(2000)) << "each close held the only worker";
  EXPECT_NE(0u, Register(RawConnect()));
  EXPECT_EQ(1, Server->WorkerCount());

  for (int i = 0; i < kPeers; ++i)
    EXPECT_NE(0u, Register(RawConnect()));
  ASSERT_EQ(kPeers + 1, Server->RemoteTransportCount());
  const auto stopping = std::chrono::steady_clock::now();
  Server->SetActive(false);
  const auto stopped = std::chrono::steady_clock::now() - stopping;
  EXPECT_LT(stopped, std::chrono::milliseconds(2000)) << "each close held the worker";
  EXPECT_EQ(0, Server->ServerConnectionCount());
  EXPECT_EQ(0, Server->RemoteTransportCount());
  for (int fd : Raw)
    EXPECT_TRUE(zvtwtPeerClosed(fd));
}

namespace {

// Sets the process-wide limit of pre-log-in protocol error lines for one test and puts the shipped one back.
struct TzvtwtProtocolErrorLimit {
  TzvtwtProtocolErrorLimit(uint32_t aLines, uint32_t aPeriod) { zvProtocolErrorLogLimiter().SetLimit(aLines, aPeriod); }
  ~TzvtwtProtocolErrorLimit() { zvProtocolErrorLogLimiter().SetLimit(10, 1000); }
};

std::vector<TzvString> zvtwtProtocolErrorLines(TzvLoopbackLog& aLog) {
  std::vector<TzvString> lines;
  for (const auto& e : aLog.Entries())
    if (e.Text.rfind(u"Protocol error before log-in from 127.0.0.1:", 0) == 0) lines.push_back(e.Text);
  return lines;
}

} // namespace

// A flood of bad first messages from peers that never logged in: every connection writes at most one event-log line
// (its address and the reason), however many bad messages it sends, and no more lines than the process-wide limit
// allows; the next line after the limit says how many were dropped; an honest client is served meanwhile. The
// limiter's period is a minute here so that the counts do not depend on the machine's speed.
TEST_F(TzvWinsockTransportTest, PreLogInProtocolErrorsAreLoggedOncePerConnectionWithinTheLimit) {
  TzvFreeGuard<TzvLoopbackLog> log(new TzvLoopbackLog());
  Server->SetEventLog(log.Get());
  Server->SetEventLogEnabled(true);
  Start();
  const std::vector<uint8_t> oneByte = {0x78};
  const uint32_t claim = 268435392;
  std::vector<uint8_t> badType = zvtwtMessage(200, 32);
  std::vector<uint8_t> badVersion = zvtwtMessage(zvmtRequest, 33, 0, 7);
  std::vector<uint8_t> hostileLength = zvtwtMessage(zvmtRequest, 32);
  TzvBaseHeader hostile = zvDecodeBaseHeader(hostileLength.data(), 32);
  hostile.bhLength = 0xFFFFFFF0u;
  zvEncodeBaseHeader(hostile, hostileLength.data());
  {
    // Under the limit: six connections, each sending several bad messages that leave it open and then one that
    // closes it, get one line each, naming their own port.
    TzvtwtProtocolErrorLimit limit(100, 60000);
    std::vector<int> fds;
    for (int i = 0; i < 6; ++i)
      fds.push_back(RawConnect());
    for (int fd : fds) {
      for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(zvSocketPairWriteRaw(fd, badType));
        ASSERT_TRUE(zvSocketPairWriteRaw(fd, badVersion));
      }
      ASSERT_TRUE(zvSocketPairWriteRaw(fd, fd % 2 == 0 ? zvtwtCompressedClaim(oneByte, claim) : hostileLength));
    }
    for (int fd : fds)
      EXPECT_TRUE(zvtwtPeerClosed(fd));
    ASSERT_TRUE(zvtwtWaitFor([&] { return Server->ServerConnectionCount() == 0; }));
    const std::vector<TzvString> lines = zvtwtProtocolErrorLines(*log.Get());
    ASSERT_EQ(fds.size(), lines.size());
    for (int fd : fds) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
      const TzvString from = u"127.0.0.1:" + zvIntToDecStr(ntohs(a.sin_port)) + u": ";
      size_t seen = 0;
      for (const TzvString& l : lines)
        if (l.find(from) != TzvString::npos) ++seen;
      EXPECT_EQ(1u, seen) << zvStringToUtf8(from);
    }
  }
  const size_t firstPhase = zvtwtProtocolErrorLines(*log.Get()).size();
  {
    // Over the limit: 30 connections at once, each with the decompression claim, write the limit's 10 lines; the
    // next line, once the window has room again, says that 20 were dropped.
    TzvtwtProtocolErrorLimit limit(10, 60000);
    std::vector<int> fds;
    for (int i = 0; i < 30; ++i)
      fds.push_back(RawConnect());
    for (int fd : fds)
      ASSERT_TRUE(zvSocketPairWriteRaw(fd, zvtwtCompressedClaim(oneByte, claim)));
    for (int fd : fds)
      EXPECT_TRUE(zvtwtPeerClosed(fd));
    ASSERT_TRUE(zvtwtWaitFor([&] { return Server->ServerConnectionCount() == 0; }));
    EXPECT_EQ(firstPhase + 10, zvtwtProtocolErrorLines(*log.Get()).size());

    // An honest client is served meanwhile: registered, with a session, its request is answered and its bad
    // message after log-in writes no such line.
    const int honest = RawConnect();
    const TzvTransportID id = Register(honest);
    const TzvSessionID session = AddSession(id);
    ASSERT_TRUE(zvSocketPairWriteRaw(honest, zvtwtRequest(id, session, 17, 'x')));
    TzvBaseHeader h;
    std::vector<uint8_t> rest;
    ASSERT_TRUE(zvtwtReadAnswer(honest, h, rest));
    EXPECT_EQ(zvmtReply, h.bhMsgType);
    EXPECT_EQ(17u, h.bhMsgID);
    ASSERT_TRUE(zvSocketPairWriteRaw(honest, badType));
    ASSERT_TRUE(zvtwtReadAnswer(honest, h, rest));
    EXPECT_EQ(zvmtTransportError, h.bhMsgType);

    zvProtocolErrorLogLimiter().SetLimit(10, 60000); // room again; the dropped count stays
    const int late = RawConnect();
    ASSERT_TRUE(zvSocketPairWriteRaw(late, badType));
    ASSERT_TRUE(zvtwtWaitFor([&] { return zvtwtProtocolErrorLines(*log.Get()).size() == firstPhase + 11; }));
    EXPECT_EQ(firstPhase + 11, zvtwtProtocolErrorLines(*log.Get()).size()) << "nothing from the logged-in client";
    EXPECT_NE(TzvString::npos, zvtwtProtocolErrorLines(*log.Get()).back().find(u"(20 more such lines were dropped"));
  }
  EXPECT_EQ(1, Processed.load()) << "only the honest request reached the handler";
  Server->SetEventLog(nullptr);
}

// A connection enters the transport's list in the base constructor, before the TCP connection's own members exist.
// The idle sweep passes over one that has not been published yet: before, it took such a connection for one idle
// since the clock began (its activity time still 0) and closed it while it was being built, which posted a close
// marker for a half-made object (a worker then read its reader's flags before they were set, and the client's log-in
// failed with 11276). Once published the same connection is swept as usual.
TEST_F(TzvWinsockTransportTest, AnIdleSweepPassesOverAConnectionStillBeingBuilt) {
  Server->UnregisteredIdleTimeout = 1000;
  Start();
  EXPECT_NE(0u, Register(RawConnect())); // workers are there to take the close markers
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  auto* c = new TzvWinsockServerConnection(Server.Get(), fds[1], sockaddr_in{}, sockaddr_in{});
  c->wsscLastActivity.store(0); // as the members stand until the constructor's last step
  EXPECT_EQ(0, Server->wstCloseIdleConnections());
  EXPECT_EQ(TzvWinsockServerState::wssConnected, c->State());
  EXPECT_EQ(fds[1], c->Socket());

  c->bscPublished.store(true);
  EXPECT_EQ(1, Server->wstCloseIdleConnections());
  EXPECT_EQ(TzvWinsockServerState::wssInactive, c->State());
  EXPECT_TRUE(zvtwtPeerClosed(fds[0]));
  close(fds[0]);
  // The close markers pass the workers, which let the connection go.
  ASSERT_TRUE(zvtwtWaitFor([&] { return Server->ServerConnectionCount() == 1; }));
}

namespace {

// One short-lived peer: it may register and open a session, then writes requests back to back (answered or not), part
// of a further message, and hangs up (a reset or an orderly close) without reading, while the server reads.
void zvtwtShortPeer(uint16_t aPort, int aRound, const std::function<TzvSessionID(TzvTransportID)>& aAddSession) {
  const int fd = zvtwtConnect(aPort);
  if (fd < 0) return;
  std::vector<uint8_t> wire;
  if (aRound % 4 != 0) {
    std::vector<uint8_t> reg = zvtwtMessage(zvmtRegisterTransport, 36, 0, 2);
    std::fill(reg.begin() + 32, reg.end(), 0);
    if (zvSocketPairWriteRaw(fd, reg)) {
      TzvBaseHeader h;
      std::vector<uint8_t> rest;
      if (zvtwtReadAnswer(fd, h, rest) && h.bhMsgType == zvmtRegisterTransportReply && h.bhTransportID != 0) {
        const TzvSessionID session = aAddSession(h.bhTransportID);
        for (int i = 0; i < 1 + aRound % 5; ++i) {
          const std::vector<uint8_t> r = zvtwtRequest(h.bhTransportID, session, TzvMsgID(i + 1), uint8_t(i));
          wire.insert(wire.end(), r.begin(), r.end());
        }
      }
    }
  } else {
    // Before registration: messages the server answers with a transport error.
    for (int i = 0; i < 3; ++i) {
      const std::vector<uint8_t> m = zvtwtMessage(zvmtRequest, 33, 0, 2, TzvMsgID(i + 1));
      wire.insert(wire.end(), m.begin(), m.end());
    }
  }
  const std::vector<uint8_t> more = zvtwtMessage(zvmtRequest, 33, 0, 2, 99);
  wire.insert(wire.end(), more.begin(), more.begin() + 1 + aRound % 31);
  (void)!send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
  if (aRound % 3 == 0) {
    linger l{1, 0}; // a reset at close
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  if (aRound % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * (aRound % 7)));
  close(fd);
}

} // namespace

// Many short connections from several threads that hang up while their requests are being served and their receives
// are armed or completing, with the idle sweep running every 10 ms and closing some of them as well: under the
// sanitizers no completion reaches a connection that is gone or not yet built, every connection is let go, and the
// server still serves a new client afterwards. Before the sweep left unpublished connections alone this failed on its
// first run (a worker read a flag of a connection still being built).
TEST_F(TzvWinsockTransportTest, ShortConnectionsClosingWhileReadsAndRequestsAreInFlight) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 80;
  Server->UnregisteredIdleTimeout = 40;
  Start();
  std::mutex sessionLock;
  auto addSession = [&](TzvTransportID aID) -> TzvSessionID {
    std::lock_guard<std::mutex> guard(sessionLock);
    TzvBaseRemoteTransport* rt = nullptr;
    if (TzvBaseRemoteTransport::LookupByID(aID, rt) != 0) return 0; // closed by the sweep meanwhile
    const TzvSessionID s = Server->btAddRemoteSession(rt, 55, 7500, 7500);
    rt->Unlock();
    return s;
  };
  std::vector<std::thread> peers;
  for (int t = 0; t < kThreads; ++t)
    peers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i)
        zvtwtShortPeer(Port, t * kRounds + i, addSession);
    });
  for (auto& p : peers)
    p.join();
  // Registrations whose sessions are still open stay until the lost-connection check; their connections are gone.
  ASSERT_TRUE(zvtwtWaitFor([&] { return Server->ServerConnectionCount() == 0; }))
      << Server->ServerConnectionCount() << " connections left";

  Server->UnregisteredIdleTimeout = 60000;
  const int fd = RawConnect();
  const TzvTransportID id = Register(fd);
  ASSERT_NE(0u, id);
  ASSERT_TRUE(zvSocketPairWriteRaw(fd, zvtwtRequest(id, AddSession(id), 7, 'x')));
  TzvBaseHeader h;
  std::vector<uint8_t> rest;
  ASSERT_TRUE(zvtwtReadAnswer(fd, h, rest));
  EXPECT_EQ(zvmtReply, h.bhMsgType);
  EXPECT_EQ(7u, h.bhMsgID);
}

// Requests written together (RequestTogether) go out in one write and are served in order; each reply reaches its
// own callback, small and large alike (a 200,000-byte request between small ones, a reply larger than the client's
// standard buffer). A connection the server cuts while serving the third request still delivers the two replies
// before it (the second was held back for the third's and leaves before the close) and gives the later ones 11276.
TEST_F(TzvWinsockTransportTest, RequestsWrittenTogetherAreServedInOrderAndEachReplyReachesItsCallback) {
  Start();
  std::mutex lock;
  std::vector<TzvMsgID> served;
  std::atomic<bool> cutAt502{false};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    {
      std::lock_guard<std::mutex> guard(lock);
      served.push_back(m->dmMsg);
    }
    if (m->dmMsg == 502 && cutAt502.load()) {
      // The connection this request came on: the one that is not a callback connection.
      TzvPadlockGuard guard(Server->btServerConnectionsLock);
      for (TzvBaseServerConnection* c : Server->btServerConnections)
        if (!c->bscIsCallback.load() && c->bcIsAlive()) c->ForceDisconnect();
      return;
    }
    // The body back, ten times over for id 501 (a reply above the standard buffer), under the request's id.
    std::vector<uint8_t> data;
    const auto* body = static_cast<const uint8_t*>(m->dmData);
    for (int i = 0; i < (m->dmMsg == 501 ? 10 : 1); ++i)
      data.insert(data.end(), body, body + m->dmDataLen);
    TzvBaseTransport::Reply(m->dmMsg, m->dmMsg - 500, data.data(), int32_t(data.size()));
  };
  MakeClient();
  Client->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, Client->State());
  const TzvSessionID session = AddSession(Client->TransportID());
  ASSERT_NE(0u, session);

  struct TOne {
    std::vector<uint8_t> Body;
    TzvWireReply Reply;
  };
  const auto run = [&](const std::vector<TzvMsgID>& aIDs, std::vector<TOne>& aOnes) {
    std::vector<TzvTogetherRequest> together;
    for (size_t i = 0; i < aIDs.size(); ++i)
      together.push_back({session, aIDs[i], aOnes[i].Body.data(), int32_t(aOnes[i].Body.size()),
                          &zvWireRecordReply, &aOnes[i].Reply});
    return Client->RequestTogether(together.data(), together.size(), 0, 5000);
  };
  std::vector<TOne> ones(4);
  ones[0].Body = {1, 2, 3};
  ones[1].Body.assign(20000, 0x51); // its reply: 200,000 bytes
  ones[2].Body.assign(200000, 0x52);
  ones[3].Body = {};
  ASSERT_EQ(0, run({500, 501, 502, 503}, ones));
  EXPECT_EQ((std::vector<TzvMsgID>{500, 501, 502, 503}), served);
  for (size_t i = 0; i < ones.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(1, ones[i].Reply.Calls);
    EXPECT_EQ(TzvMsgID(500 + i), ones[i].Reply.MsgID);
    EXPECT_EQ(uint32_t(i), ones[i].Reply.Code);
    std::vector<uint8_t> expected;
    for (int k = 0; k < (i == 1 ? 10 : 1); ++k)
      expected.insert(expected.end(), ones[i].Body.begin(), ones[i].Body.end());
    EXPECT_EQ(expected, ones[i].Reply.Data);
  }

  // The server cuts the connection while serving 502: 500 and 501 are answered, 502 and 503 lost.
  {
    std::lock_guard<std::mutex> guard(lock);
    served.clear();
  }
  cutAt502.store(true);
  std::vector<TOne> cut(4);
  for (size_t i = 0; i < cut.size(); ++i)
    cut[i].Body = {uint8_t(i), uint8_t(i + 1)};
  EXPECT_EQ(uint32_t(zvrcLostCommunication), uint32_t(run({500, 501, 502, 503}, cut)));
  EXPECT_EQ(0u, cut[0].Reply.Code);
  EXPECT_EQ(1u, cut[1].Reply.Code);
  for (size_t i = 0; i < cut.size(); ++i)
    EXPECT_EQ(1, cut[i].Reply.Calls) << i;
  EXPECT_EQ(uint32_t(zvrcLostCommunication), cut[2].Reply.Code);
  EXPECT_EQ(uint32_t(zvrcLostCommunication), cut[3].Reply.Code);
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ((std::vector<TzvMsgID>{500, 501, 502}), served);
  }
}

// Requests written together are held by the client connection until the last one and leave in one write, round
// after round on one connection: the held bytes grow from nothing through several enlargements within a round (many
// small requests), pass the room the connection keeps between rounds (a 100,000-byte request among them) and start
// small again, with requests of no body among them. The server echoes each body under its request's id and a result
// of its sequence number: every request arrives whole and in order (the held room never loses or repeats bytes of an
// earlier request or round), and so does every reply, also those that came behind a reply the client's input buffer
// grew for.
TEST_F(TzvWinsockTransportTest, RequestsHeldForOneWriteArriveWholeRoundAfterRound) {
  Start();
  Handler->OnProcess = [&](TzvDataMessage* m) {
    const uint32_t seq = m->dmDataLen >= 4 ? zvReadUInt32LE(m->dmData) : 0;
    TzvBaseTransport::Reply(m->dmMsg, seq, m->dmData, int32_t(m->dmDataLen));
  };
  MakeClient();
  Client->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, Client->State());
  const TzvSessionID session = AddSession(Client->TransportID());
  ASSERT_NE(0u, session);
  // Each round: its request count and the body size of a sequence number (0: no body; its reply's result is 0 then).
  struct TRound {
    uint32_t Count;
    size_t (*SizeOf)(uint32_t aSeq);
  };
  const TRound rounds[] = {
      {200, [](uint32_t aSeq) -> size_t { return 4 + aSeq % 13; }},
      {3, [](uint32_t) -> size_t { return 6; }},
      {40, [](uint32_t aSeq) -> size_t { return aSeq % 20 == 0 ? 100000 : aSeq % 3 == 0 ? 0 : 40; }},
      {60, [](uint32_t aSeq) -> size_t { return aSeq % 2 == 0 ? 0 : 5; }},
      {2, [](uint32_t) -> size_t { return 0; }},
      {150, [](uint32_t aSeq) -> size_t { return 700 + aSeq; }},
      // Replies just below the client's standard input buffer (the buffer grows for them) with small ones behind.
      {9, [](uint32_t aSeq) -> size_t { return aSeq % 3 == 0 ? 65490 : 10; }},
  };
  uint32_t next = 1;
  for (size_t round = 0; round < std::size(rounds); ++round) {
    SCOPED_TRACE(round);
    const TRound& r = rounds[round];
    std::vector<std::vector<uint8_t>> bodies(r.Count);
    std::vector<TzvWireReply> replies(r.Count);
    std::vector<uint32_t> seqs(r.Count);
    std::vector<TzvTogetherRequest> together;
    for (uint32_t i = 0; i < r.Count; ++i) {
      seqs[i] = next++;
      const size_t size = r.SizeOf(seqs[i]);
      bodies[i].assign(size, uint8_t(seqs[i] * 7));
      if (size >= 4) zvWriteUInt32LE(bodies[i].data(), seqs[i]);
      together.push_back({session, TzvMsgID(900 + i % 50), bodies[i].data(), int32_t(size), &zvWireRecordReply,
                          &replies[i]});
    }
    ASSERT_EQ(0, Client->RequestTogether(together.data(), together.size(), 0, 5000));
    for (uint32_t i = 0; i < r.Count; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(1, replies[i].Calls);
      EXPECT_EQ(TzvMsgID(900 + i % 50), replies[i].MsgID);
      EXPECT_EQ(bodies[i].size() >= 4 ? seqs[i] : 0u, replies[i].Code);
      EXPECT_EQ(bodies[i], replies[i].Data);
    }
  }
}

// Many requests written together whose small replies the server keeps to send with the reply that follows: more of
// them than the bytes it keeps (300 replies of about 40 bytes against 4 KB), mixed with replies above that size (sent
// at once) and with replies of no body, in every order of sizes. Each reply reaches its own callback whole and in
// order, and a reply kept when the next request's handler cuts the connection still arrives before the cut.
TEST_F(TzvWinsockTransportTest, SmallRepliesKeptForTheNextOneArriveWholeAndInOrderPastTheKeptLimit) {
  Start();
  std::atomic<uint32_t> cutAt{0};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    const uint32_t seq = m->dmDataLen >= 4 ? zvReadUInt32LE(m->dmData) : 0;
    if (seq != 0 && seq == cutAt.load()) {
      TzvPadlockGuard guard(Server->btServerConnectionsLock);
      for (TzvBaseServerConnection* c : Server->btServerConnections)
        if (!c->bscIsCallback.load() && c->bcIsAlive()) c->ForceDisconnect();
      return;
    }
    // Every 50th reply 6,000 bytes, every 7th none, the others 8.
    std::vector<uint8_t> data(seq % 50 == 0 ? 6000 : seq % 7 == 0 ? 0 : 8, uint8_t(seq));
    if (data.size() >= 4) zvWriteUInt32LE(data.data(), seq);
    TzvBaseTransport::Reply(m->dmMsg, seq, data.data(), int32_t(data.size()));
  };
  MakeClient();
  Client->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, Client->State());
  const TzvSessionID session = AddSession(Client->TransportID());
  ASSERT_NE(0u, session);

  const auto run = [&](uint32_t aCount, std::vector<std::array<uint8_t, 4>>& aBodies, std::vector<TzvWireReply>& aReplies) {
    aBodies.assign(aCount, {});
    aReplies.assign(aCount, {});
    std::vector<TzvTogetherRequest> together;
    for (uint32_t i = 0; i < aCount; ++i) {
      zvWriteUInt32LE(aBodies[i].data(), i + 1);
      together.push_back({session, 700, aBodies[i].data(), 4, &zvWireRecordReply, &aReplies[i]});
    }
    return Client->RequestTogether(together.data(), together.size(), 0, 5000);
  };
  std::vector<std::array<uint8_t, 4>> bodies;
  std::vector<TzvWireReply> replies;
  ASSERT_EQ(0, run(300, bodies, replies));
  for (uint32_t i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const uint32_t seq = i + 1;
    ASSERT_EQ(1, replies[i].Calls);
    EXPECT_EQ(seq, replies[i].Code);
    const size_t size = seq % 50 == 0 ? 6000 : seq % 7 == 0 ? 0 : 8;
    ASSERT_EQ(size, replies[i].Data.size());
    if (size != 0) {
      EXPECT_EQ(seq, zvReadUInt32LE(replies[i].Data.data()));
      EXPECT_TRUE(std::all_of(replies[i].Data.begin() + 4, replies[i].Data.end(),
                              [&](uint8_t b) { return b == uint8_t(seq); }));
    }
  }

  // Cut while serving the 40th: the 39 replies before it (the last ones kept for the 40th's) arrive, the rest 11276.
  cutAt.store(40);
  EXPECT_EQ(uint32_t(zvrcLostCommunication), uint32_t(run(60, bodies, replies)));
  for (uint32_t i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(1, replies[i].Calls);
    EXPECT_EQ(i < 39 ? i + 1 : uint32_t(zvrcLostCommunication), replies[i].Code);
  }
}

// Replies kept for the next one and sent at once, over several rounds on one connection, with every kind of header:
// result 0 with and without a body (the header written without a buffer of its own), a result without an error text
// and a result with one (the header with its text block), bodies above the kept limit among them, and bodies larger
// than the socket takes in one send (the kept replies in front of them leave over several sends). Each reply reaches
// its callback with its own result, text and body: the kept replies' buffer, used again round after round, never
// carries bytes of an earlier reply into a later one or loses any.
TEST_F(TzvWinsockTransportTest, KeptRepliesOfEveryHeaderKindArriveWholeRoundAfterRound) {
  Start();
  const auto textOf = [](uint32_t aSeq) { return u"Failure number " + zvIntToDecStr(int64_t(aSeq)); };
  // seq % 4: 0 result 0 with a body, 1 result 0 without one, 2 a result without text, 3 a result with a text.
  const auto sizeOf = [](uint32_t aSeq) -> size_t {
    return aSeq % 4 == 1 ? 0 : aSeq % 50 == 0 ? 300000 : aSeq % 37 == 0 ? 6000 : 8;
  };
  Handler->OnProcess = [&](TzvDataMessage* m) {
    const uint32_t seq = m->dmDataLen >= 4 ? zvReadUInt32LE(m->dmData) : 0;
    const uint32_t kind = seq % 4;
    std::vector<uint8_t> data(sizeOf(seq), uint8_t(seq));
    if (data.size() >= 4) zvWriteUInt32LE(data.data(), seq);
    const uint32_t code = kind < 2 ? 0 : 20000 + seq;
    if (kind == 3) SetLastConvertedException(TzvResult(code), textOf(seq));
    TzvBaseTransport::Reply(m->dmMsg, code, data.data(), int32_t(data.size()));
  };
  MakeClient();
  Client->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, Client->State());
  const TzvSessionID session = AddSession(Client->TransportID());
  ASSERT_NE(0u, session);
  struct TSeen {
    int Calls = 0;
    uint32_t Code = 0;
    TzvString Text;
    std::vector<uint8_t> Data;
  };
  const TzvReplyCallback record = [](TzvMsgID, uint32_t aCode, const void* aData, int32_t aLen, void* aCookie) {
    auto* seen = static_cast<TSeen*>(aCookie);
    ++seen->Calls;
    seen->Code = aCode;
    TzvResult code = 0;
    GetLastConvertedException(code, seen->Text);
    const auto* p = static_cast<const uint8_t*>(aData);
    seen->Data.assign(p, p + (p != nullptr && aLen > 0 ? aLen : 0));
  };
  constexpr uint32_t cCount = 120;
  for (uint32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::array<uint8_t, 4>> bodies(cCount);
    std::vector<TSeen> seen(cCount);
    std::vector<TzvTogetherRequest> together;
    // Each round starts at another kind, so that every kind follows every other one kept before it.
    for (uint32_t i = 0; i < cCount; ++i) {
      zvWriteUInt32LE(bodies[i].data(), i + 1 + round);
      together.push_back({session, 700, bodies[i].data(), 4, record, &seen[i]});
    }
    ASSERT_EQ(0, Client->RequestTogether(together.data(), together.size(), 0, 5000));
    for (uint32_t i = 0; i < cCount; ++i) {
      SCOPED_TRACE(i);
      const uint32_t seq = i + 1 + round;
      const uint32_t kind = seq % 4;
      ASSERT_EQ(1, seen[i].Calls);
      EXPECT_EQ(kind < 2 ? 0u : 20000 + seq, seen[i].Code);
      EXPECT_EQ(zvStringToUtf8(kind == 3 ? textOf(seq) : TzvString()), zvStringToUtf8(seen[i].Text));
      const size_t size = sizeOf(seq);
      ASSERT_EQ(size, seen[i].Data.size());
      if (size != 0) {
        EXPECT_EQ(seq, zvReadUInt32LE(seen[i].Data.data()));
        EXPECT_TRUE(std::all_of(seen[i].Data.begin() + 4, seen[i].Data.end(),
                                [&](uint8_t b) { return b == uint8_t(seq); }));
      }
    }
  }
}

// A stream of requests with several written ahead (RequestPipelined): the server serves them in order and each reply
// reaches its request's callback in that order, small replies and replies larger than the client's standard buffer
// alike; the stream is asked for its next request after each reply, so a reply ends it, and the requests already
// written are still answered (the connection stays in step: a plain request on it afterwards gets its own reply). A
// connection the server cuts in the middle of a stream delivers the replies before the cut, gives every request
// written after it 11276 once, asks for no further request and answers 11276: no wait beyond the receive deadline.
TEST_F(TzvWinsockTransportTest, APipelinedStreamIsServedInOrderEndsOnAReplyAndFailsWholeWhenCut) {
  Start();
  std::mutex lock;
  std::vector<uint32_t> served;
  std::atomic<uint32_t> cutAt{0};
  Handler->OnProcess = [&](TzvDataMessage* m) {
    const uint32_t seq = m->dmDataLen >= 4 ? zvReadUInt32LE(m->dmData) : 0;
    {
      std::lock_guard<std::mutex> guard(lock);
      served.push_back(seq);
    }
    if (seq != 0 && seq == cutAt.load()) {
      TzvPadlockGuard guard(Server->btServerConnectionsLock);
      for (TzvBaseServerConnection* c : Server->btServerConnections)
        if (!c->bscIsCallback.load() && c->bcIsAlive()) c->ForceDisconnect();
      return;
    }
    // Every third reply is 100,000 bytes (above the client's standard buffer), the others the request's 4 bytes.
    std::vector<uint8_t> data(seq % 3 == 0 ? 100000 : 4, uint8_t(seq));
    zvWriteUInt32LE(data.data(), seq);
    TzvBaseTransport::Reply(m->dmMsg, 0, data.data(), int32_t(data.size()));
  };
  MakeClient();
  Client->SetActive(true);
  ASSERT_EQ(TzvState::zvsStarted, Client->State());
  const TzvSessionID session = AddSession(Client->TransportID());
  ASSERT_NE(0u, session);

  struct TStream {
    std::deque<std::array<uint8_t, 4>> Bodies; // stable while their replies are due
    std::vector<uint32_t> Replies;              // the sequence number of each reply, 0 for a lost one
    std::vector<uint32_t> Codes;
    uint32_t Next = 1;
    uint32_t EndAfter = 0; // the reply that ends the stream
    bool Ended = false;
    size_t Asked = 0;
  };
  const auto onReply = [](TzvMsgID, uint32_t aCode, const void* aData, int32_t aLen, void* aCookie) {
    auto& st = *static_cast<TStream*>(aCookie);
    const uint32_t seq = aData != nullptr && aLen >= 4 ? zvReadUInt32LE(aData) : 0;
    if (aCode == 0 && seq % 3 == 0) {
      const auto* p = static_cast<const uint8_t*>(aData);
      EXPECT_EQ(100000, aLen) << seq;
      EXPECT_TRUE(std::all_of(p + 4, p + aLen, [&](uint8_t b) { return b == uint8_t(seq); })) << seq;
    }
    st.Replies.push_back(seq);
    st.Codes.push_back(aCode);
    if (seq == st.EndAfter) st.Ended = true;
  };
  const auto run = [&](TStream& aStream, size_t aWindow) {
    return Client->RequestPipelined(
        [&](TzvTogetherRequest& r) {
          ++aStream.Asked;
          if (aStream.Ended) return false;
          std::array<uint8_t, 4> body{};
          zvWriteUInt32LE(body.data(), aStream.Next++);
          aStream.Bodies.push_back(body);
          r = {session, 600, aStream.Bodies.back().data(), 4, +onReply, &aStream};
          return true;
        },
        aWindow, 0, 5000);
  };

  // Window 3, ended by the 10th reply: 12 requests written (two after the end), all answered in order.
  TStream whole;
  whole.EndAfter = 10;
  ASSERT_EQ(0, run(whole, 3));
  std::vector<uint32_t> expected(12);
  std::iota(expected.begin(), expected.end(), 1u);
  EXPECT_EQ(expected, whole.Replies);
  EXPECT_EQ(std::vector<uint32_t>(12, 0u), whole.Codes);
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(expected, served);
    served.clear();
  }
  // The connection is in step: a plain request gets its own reply.
  TzvWireReply plain;
  const uint8_t body[4] = {77, 0, 0, 0};
  ASSERT_EQ(0, Client->Request(0, session, 0, 600, 5000, body, 4, &zvWireRecordReply, &plain));
  ASSERT_EQ(1, plain.Calls);
  ASSERT_GE(plain.Data.size(), 4u);
  EXPECT_EQ(77u, zvReadUInt32LE(plain.Data.data()));

  // Cut while serving the 5th request: the replies that made it (the cut is abortive, so a reply still in the stack
  // may go with it) come in order, then every other request written is lost once; nothing is asked after the cut.
  {
    std::lock_guard<std::mutex> guard(lock);
    served.clear();
  }
  cutAt.store(5);
  TStream cut;
  cut.EndAfter = 100;
  EXPECT_EQ(uint32_t(zvrcLostCommunication), uint32_t(run(cut, 3)));
  const std::string seen = ::testing::PrintToString(cut.Replies) + ::testing::PrintToString(cut.Codes);
  EXPECT_EQ(cut.Asked, cut.Replies.size()) << "one callback per request written; " << seen;
  EXPECT_LE(cut.Replies.size(), 7u) << "requests written after the cut; " << seen;
  size_t answered = 0;
  while (answered < cut.Replies.size() && cut.Codes[answered] == 0) {
    EXPECT_EQ(answered + 1, cut.Replies[answered]) << seen;
    ++answered;
  }
  EXPECT_LE(answered, 4u) << seen;
  EXPECT_LT(answered, cut.Replies.size()) << seen;
  for (size_t i = answered; i < cut.Replies.size(); ++i)
    EXPECT_EQ(uint32_t(zvrcLostCommunication), cut.Codes[i]) << seen;
}

// Replies kept for the next one go out byte for byte as the message builder writes each reply on its own: for peers of
// every version, requests of several priorities, result 0 with and without a body, a result with a text block among
// them (its header built apart), and the last reply of each run sent at once. The requests of a run are written in
// one send, so that all but the last reply are kept on the server.
TEST_F(TzvWinsockTransportTest, KeptRepliesAreTheBytesTheMessageBuilderWrites) {
  Start();
  const auto bodyOf = [](TzvMsgID aMsgID) {
    std::vector<uint8_t> body(aMsgID % 3 == 0 ? 0 : aMsgID % 3 == 1 ? 8 : 700, uint8_t(aMsgID));
    if (body.size() >= 4) zvWriteUInt32LE(body.data(), aMsgID);
    return body;
  };
  const auto codeOf = [](TzvMsgID aMsgID) { return aMsgID % 7 == 5 ? uint32_t(zvrcInvalidParameter) : 0u; };
  Handler->OnProcess = [&](TzvDataMessage* m) {
    const std::vector<uint8_t> body = bodyOf(m->dmMsg);
    if (codeOf(m->dmMsg) != 0) SetLastConvertedException(zvrcInvalidParameter, u"refused value");
    TzvBaseTransport::Reply(m->dmMsg, codeOf(m->dmMsg), body.data(), int32_t(body.size()));
  };
  for (uint8_t version : {uint8_t(0), uint8_t(1), uint8_t(2)}) {
    SCOPED_TRACE(int(version));
    const int fd = RawConnect();
    const TzvTransportID id = Register(fd, version);
    // The registration's first session may carry the same number as the registration: the second one does not.
    ASSERT_NE(0u, AddSession(id));
    const TzvSessionID session = AddSession(id, 56);
    ASSERT_NE(0u, session);
    ASSERT_NE(id, session);
    for (TzvMsgID first : {TzvMsgID(100), TzvMsgID(201), TzvMsgID(302)}) {
      constexpr TzvMsgID cRun = 9;
      std::vector<uint8_t> wire;
      for (TzvMsgID i = 0; i < cRun; ++i) {
        std::vector<uint8_t> request = zvtwtMessage(zvmtRequest, 36, id, version, first + i);
        TzvBaseHeader h = zvDecodeBaseHeader(request.data(), 32);
        h.bhSessionID = session;
        h.bhThreadPriority = TzvThreadPriority(i % 3);
        zvEncodeBaseHeader(h, request.data());
        wire.insert(wire.end(), request.begin(), request.end());
      }
      ASSERT_TRUE(zvSocketPairWriteRaw(fd, wire));
      for (TzvMsgID i = 0; i < cRun; ++i) {
        const TzvMsgID msgID = first + i;
        SCOPED_TRACE(msgID);
        TzvBaseHeader got;
        std::vector<uint8_t> rest;
        ASSERT_TRUE(zvtwtReadAnswer(fd, got, rest));
        const std::vector<uint8_t> body = bodyOf(msgID);
        if (codeOf(msgID) != 0) SetLastConvertedException(zvrcInvalidParameter, u"refused value");
        const std::vector<uint8_t> expected =
            zvBuildWireMessage(version, id, session, TzvThreadPriority(i % 3), msgID, zvmtReply, codeOf(msgID), 0, 0,
                               body.data(), int32_t(body.size()));
        std::vector<uint8_t> gotWire(32);
        zvEncodeBaseHeader(got, gotWire.data());
        gotWire.insert(gotWire.end(), rest.begin(), rest.end());
        EXPECT_EQ(expected, gotWire);
      }
    }
  }
}
